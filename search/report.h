// Finding and telling, kept apart: the scanners and the run hand every
// event of a search to a report, and a report decides how it is told.  The
// human report (human_report.h) prints the lines people read and writes the
// dump files; another report may write the same events for machines.
//
// A report is a plain record of functions and the state they share, called
// on the main thread in the order the events happen:
//   disk_measured, then (when the range is good) search_started, then every
//   find in disk order, then (with /FILES) places_found, then
//   search_finished, or track_failed instead when a track cannot be read.
#ifndef PLATTERHUNT_SEARCH_REPORT_H_
#define PLATTERHUNT_SEARCH_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "base/place.h"
#include "base/return_codes.h"

// How a keyword's text was found on the disk.
enum class text_form {
  ascii,    // its bytes as given, ASCII letters in either case
  utf16le,  // each byte as a UTF-16LE code unit
};

// What a string search looks for.
struct keyword {
  const unsigned char* text;  // as given, NUL-terminated for printing
  std::uint32_t length;       // bytes, without the terminator
  std::uint32_t index;        // place in the list of keywords, from 0
};

// A sector of the disk: cylinder and head of its track, and its 0-based
// index within that track (the sector number is index + 1).
struct sector_location {
  std::uint16_t cylinder;
  std::uint16_t head;
  std::uint32_t sector_index;
};

// The disk about to be searched, as measured.
struct disk_description {
  char designator;  // the disk's number as the command line gave it
  disk_geometry geometry;
  const char* path;  // the device or image file
  const char* kind;  // "block device", "raw image", "E01 image, 3 segments", ...
  std::uint64_t size_bytes;
  std::uint32_t sector_bytes;  // the disk's own logical sector size
  const char* warning;         // how it is read, that a person should know; or ""
};

// The tracks that will be read.
struct search_plan {
  char designator;
  std::uint32_t track_bytes;  // bytes offered to every track read
  std::int32_t start_cylinder;
  std::int32_t end_cylinder;
};

// The bytes of a sector and of the disk around it, as far as they are at
// hand: `before` bytes before `sector` and `after` bytes after its end can be
// read as well.
struct byte_window {
  const unsigned char* sector;  // kSectorSize bytes
  std::uint32_t before;
  std::uint32_t after;
};

// Bytes of context kept around an occurrence, at most.
constexpr std::uint32_t kContextBytes = 32;

// One report line of a string search: every occurrence of one keyword in
// one form that starts in one sector.
struct string_find {
  sector_location where;
  std::uint64_t lba;  // the sector's logical block address
  const keyword* word;
  text_form form;
  const unsigned char* pattern;  // the bytes of that form, as searched
  std::uint32_t pattern_length;
  std::uint32_t count;    // occurrences that start in the sector
  std::uint32_t ordinal;  // this line's number in the run, from 1
  // The sector, and around it at least the longest pattern and kContextBytes
  // after it and kContextBytes before it, where the range holds them.
  byte_window bytes;
  // The dump file of this line: its number (0 when not dumping) and why it
  // could not be written (0 when it was).  Filled in before the reports see
  // the find (report_chain.h).
  std::uint32_t dump_ordinal;
  int dump_error;
};

// A sector that ends in the boot-record signature 0x55 0xAA.
struct signature_find {
  sector_location where;
  std::uint64_t lba;
};

// A track that could not be read; the search ends with it.
struct track_failure {
  std::uint16_t cylinder;
  std::uint16_t head;
  std::uint16_t sectors_per_track;
  APIRET rc;
};

// The finds grouped by where they live, in disk order, and where each
// occurrence lives.
struct places_found {
  std::vector<find_place> places;          // in the order of their first find
  std::vector<std::uint64_t> occurrences;  // per place
  std::vector<std::uint64_t> offsets;      // every find, by byte offset, ascending
  std::vector<std::uint32_t> place_of;     // its place, for each offset
  std::vector<std::string> warnings;       // what could not be walked, and why
};

enum class search_mode { string, signature };

// What a string search found of one keyword.
struct keyword_tally {
  std::uint64_t occurrences[2];  // by form: ASCII, UTF-16LE
  std::uint64_t sectors;         // sectors with at least one, in either form
};

// How a search that read every track of its range ended.
struct search_verdict {
  search_mode mode;
  bool found;
  // String mode: the keywords looked for, and what was found of each.
  const keyword* words;
  std::uint32_t word_count;
  const keyword_tally* tallies;
  bool keyword_list;  // the keywords came from a list (/STRINGS:)
  bool utf16;         // their UTF-16LE forms were searched too
};

struct report {
  void* state;
  void (*disk_measured)(void* state, const disk_description& disk);
  void (*search_started)(void* state, const search_plan& plan);
  void (*string_found)(void* state, const string_find& find);
  void (*signature_found)(void* state, const signature_find& find);
  void (*track_failed)(void* state, const track_failure& failure);
  void (*search_finished)(void* state, const search_verdict& verdict);
  // With /FILES, after the finds and before the verdict or the failed track.
  void (*places_found)(void* state, const places_found& places);
};

#endif  // PLATTERHUNT_SEARCH_REPORT_H_
