// The report for machines: JSON Lines, one record per line, each written
// whole with a single write as the run goes, so that a run that is stopped
// or killed leaves a file that is valid up to its last line.
//
// Records, by "type":
//   "start"     the program, its version, the arguments, the mode, the keywords
//   "disk"      the disk: number, path, kind, size, sector size, geometry
//   "range"     the cylinders searched and the bytes of a track
//   "find"      one occurrence of a keyword: keyword, form, byte offset on the
//               disk, LBA, offset in the sector, cylinder, head, sector, the
//               report line and its dump file, 32 bytes of context before
//               and after; with /FILES also where it lives (partition, file)
//   "signature" one sector that ends in 0x55 0xAA, located the same way
//   "place"     with /FILES: one file or area holding finds, with their count
//   "partition" with /FILES: one partition of the disk's table (byte range,
//               file system, the table's name for its type), or the file
//               system on a disk without a table
//   "end"       the verdict: found, not found, read failed (with the track
//               and its return code), error, or stopped (by a signal)
// Bytes that are not printable ASCII are written as \u00XX (each byte one
// code point), text that is UTF-8 as itself.
#ifndef PLATTERHUNT_REPORT_JSON_REPORT_H_
#define PLATTERHUNT_REPORT_JSON_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/place_keywords.h"
#include "report/report.h"
#include "search/keywords.h"

// The options of the run as they were understood, for the "start" record.
struct json_run_options {
  int disk;  // number in the disk table
  bool start_given;
  std::int32_t start_cylinder;
  bool end_given;
  std::int32_t end_cylinder;
  bool dump;
  std::string output_dir;    // empty: the current directory
  std::string keyword_list;  // empty: none
  bool utf16;
  std::string encodings;  // as given to /ENCODINGS:; empty: not given
  bool lba;
  bool files;
  bool decode;
  bool logical;
};

struct json_report_state {
  int fd;            // the report file, open for writing
  std::string path;  // its name, for writing it anew with places; "-" for standard output
  // Standard output takes the records at the end, from this file of no
  // name (a report with places is written anew before it ends); -1 when
  // they go there as they come, or to a file.
  bool to_standard_output;
  bool spooled;
  search_mode mode;
  const keyword_set* keywords;  // string mode
  std::vector<std::string> arguments;
  json_run_options options;
  // Filled in as the run goes.
  disk_geometry geometry;
  std::uint64_t records;        // lines written so far
  std::uint64_t first_find;     // the line of the first find or signature record
  std::uint64_t occurrences;    // find and signature records
  std::uint64_t lines;          // report lines
  bool ended;       // the "end" record is written
  int write_error;  // the first errno of a write that failed, or 0
  // With /FILES: each occurrence's keyword and containers, for the "place"
  // records that say which keywords each file holds.
  occurrence_words words;
};

// A report state for a run of these arguments and options, without a file.
json_report_state new_json_report(search_mode mode, const keyword_set* keywords,
                                  std::vector<std::string> arguments,
                                  const json_run_options& options);

// Makes the report's file and writes the "start" record: `path` (relative
// to `directory` when that is not empty and the path is not absolute; the
// directory is made when missing), a new file, never one that is there
// already, readable by its owner only, made with the examiner's rights
// (base/examiner_rights.h).  "-" is standard output: the records go there
// as they come, or, when places will be written into them
// (`places_later`), all at the end.  Returns 0, or the exit status 1 after
// an "Error: " line.
int open_json_report(const std::string& path, const std::string& directory, bool places_later,
                     json_report_state* state);

// Writes the records, from the "start" record on, to a file of no name (in
// $TMPDIR, or /tmp), for a report made of them at the end: 0, or the errno
// of the file that could not be made.
int open_json_spool(json_report_state* state);

// A report that writes to `state`, which must outlive it.
report make_json_report(json_report_state* state);

// Closes the report's file (a report held back for standard output goes
// there now); says on a "Warning: " line when it could not be written in
// full.
void close_json_report(json_report_state* state);

// Copies a held-back report from `spool` to standard output, as it stands.
// Only system calls: safe in a signal handler.
void copy_spool_to_standard_output(int spool);

// The "end" record of a run stopped by a signal, with its newline, into
// `text`: the signal's name, and where the search stood (0 before it
// began, 1 under way with `resume_cylinder` the cylinder to go on from, 2
// after its last track).  Its length.  Safe in a signal handler.
std::size_t format_stopped_record(const char* signal_name, int stage, long resume_cylinder,
                                  char* text, std::size_t size);

// `bytes` as a JSON string, quotes included: UTF-8 text as itself (when
// `utf8_as_text` and it is UTF-8), every other byte that is not printable
// ASCII as \u00XX.
std::string json_string(const unsigned char* bytes, std::size_t length, bool utf8_as_text);

#endif  // PLATTERHUNT_REPORT_JSON_REPORT_H_
