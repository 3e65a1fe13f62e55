// Finding and telling, kept apart: the search hands every find (with its
// occurrences, search/find.h) and the run every other event to a report,
// and a report decides how it is told.  The human report (human_report.h)
// prints the lines people read; the JSON report (json_report.h) writes the
// same events for machines; the dump files are written by a stage before
// both (report_chain.h).
//
// A report is a plain record of functions and the state they share, called
// on the main thread in the order the events happen:
//   disk_measured, then (when the range is good) search_started, then every
//   find in disk order, then (with /FILES) places_found, then search_ended,
//   which says how the search ended: every track read, a track that could
//   not be read, or an error that ended the run.
#ifndef PLATTERHUNT_REPORT_REPORT_H_
#define PLATTERHUNT_REPORT_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "base/place.h"
#include "base/return_codes.h"
#include "search/container_search.h"
#include "search/encodings.h"
#include "search/find.h"

// The disk about to be searched, as measured.
struct disk_description {
  char designator;  // the disk's number as the command line gave it
  disk_geometry geometry;
  const char* path;    // the device or image file
  const char* kind;    // "block device", "raw image", "E01 image, 3 segments", ...
  const char* format;  // the format of its bytes: "raw", "split raw", "E01", "qcow2", ...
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

// A track that could not be read; the search ends with it.
struct track_failure {
  std::uint16_t cylinder;
  std::uint16_t head;
  std::uint16_t sectors_per_track;
  APIRET rc;
};

enum class search_mode { string, signature };

// How a search that read every track of its range came out.
struct search_verdict {
  search_mode mode;
  bool found;
  // String mode: the keywords looked for, and what was found of each.
  const keyword* words;
  std::uint32_t word_count;
  const keyword_tally* tallies;
  bool keyword_list;  // the keywords came from a list (/STRINGS:)
  form_set forms;     // the forms their patterns were searched in
};

// With /LOGICAL: the files read as their file systems assemble them, and
// what of them could not be read.
struct logical_summary {
  std::uint64_t files;
  std::uint64_t streams;
  std::uint64_t fragmented;  // streams read around their joins
  std::uint64_t joins;
  std::uint64_t compressed;  // streams read whole
  std::uint64_t resident;
  std::uint64_t not_read;  // streams that could not be read
  std::uint64_t bytes;     // read in all
  std::uint64_t finds;     // lines told of what only the files showed
  // Containers on the disk that did not decode to their end there and did
  // as their files hold them (no longer among the decoding's troubles).
  std::uint64_t containers_read_whole;
  // Each stream that could not be read, and why; what ended the reading.
  std::vector<std::string> warnings;
  // The reading ended before every file was read: why; "" when it did not.
  std::string failure;
};

// How the search ended.
struct search_end {
  enum class how {
    finished,     // every track of the range was read: `verdict`
    read_failed,  // a track could not be read: `failure`
    error,        // the run ended on an error, said on its "Error: " line: `reason`
  } kind;
  search_verdict verdict;
  track_failure failure;
  const char* reason;
  // With /DECODE, the containers found and how their decoding went (null
  // without it); told when the range was searched, whole or up to a track
  // that could not be read.
  const decode_summary* decoding;
  // A keyword list without /DECODE: the containers seen on the disk, by
  // container_kind, that were not searched inside (null when not counted).
  const std::uint64_t* not_searched_inside;
  // With /LOGICAL, the files read (null without it).
  const logical_summary* logical;
};

struct report {
  void* state;
  void (*disk_measured)(void* state, const disk_description& disk);
  void (*search_started)(void* state, const search_plan& plan);
  void (*found)(void* state, const find_record& find);
  // With /FILES, after the finds and before the end.
  void (*places_found)(void* state, const places_found& places);
  void (*search_ended)(void* state, const search_end& end);
};

// The report as the search's sink for finds.
find_sink sink_of(const report& out);

#endif  // PLATTERHUNT_REPORT_REPORT_H_
