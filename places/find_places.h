// /FILES: after the search, every occurrence tied to where it lives on the
// disk.  The occurrences are taken from the finds as the reports see them
// (a report of its own), numbered in that order, and placed by one walk of
// the file systems (file_walk.h); the places are grouped in the order of
// their first occurrence on the disk.  Whatever becomes of the walk, the
// finds stand as reported: a failed walk is told in a warning.
#ifndef PLATTERHUNT_PLACES_FIND_PLACES_H_
#define PLATTERHUNT_PLACES_FIND_PLACES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/place.h"
#include "disk/physical_disk.h"
#include "places/file_walk.h"
#include "report/report.h"

// The disk offset of every occurrence, in the order the finds gave them.
struct occurrence_offsets {
  std::vector<std::uint64_t> offsets;
  bool overflow;  // more occurrences than kMaxPlacedFinds
  // For each offset: it is where the container starts that an occurrence
  // in decoded data came from.  Such occurrences are counted one by one;
  // those read off the disk once per offset (several keywords may start at
  // one).
  std::vector<bool> decoded;
  // For each offset: the place of the file the occurrence was read from,
  // an index into `known_places`, or kNoPlace (the walk places it).
  std::vector<std::uint32_t> known;
  std::vector<find_place> known_places;
  // Each of `known_places` by its key (place_key), so that a file's place
  // is found at once among thousands.
  std::unordered_map<std::string, std::uint32_t> known_index;
};

// What tells two places apart, as one string.
std::string place_key(const find_place& place);

// A report that keeps the occurrences of the finds in `kept`.
report make_occurrence_report(occurrence_offsets* kept);

// The walk that places the occurrences kept so far while the files are
// read (/LOGICAL): every occurrence kept after it begins must carry its
// file's place, which it needs no walk for.
struct placing_walk {
  std::vector<std::uint64_t> offsets;  // each once, ascending
  parsed_walk walk;
  std::string failure;
  std::thread thread;
  bool begun = false;
  ~placing_walk();  // waits for the walk, should the run end before it
};

// Begins the walk for the occurrences in `kept` on `disk` (of `size`
// bytes) in a thread of its own, without the status line, when the disk
// reads side by side (a raw image out of the page cache); false, and
// nothing begun, otherwise.
bool begin_placing_alongside(const physical_disk& disk, std::uint64_t size,
                             const occurrence_offsets& kept, placing_walk* placing);

// Ties the kept occurrences to their places on `disk` (of `size` bytes);
// `status_line`: show progress there.
// `begun`: the walk begun alongside, waited for here.
void place_occurrences(const physical_disk& disk, std::uint64_t size,
                       const occurrence_offsets& kept, bool status_line, places_found* places,
                       placing_walk* begun = nullptr);

// Ties each of the containers in `troubles` that has no place yet to the
// file or area where it starts on `disk`, in words ("file /logs/app.gz
// (partition 1)", "unallocated space of partition 2", ...); a walk that
// fails leaves them without.
void place_troubles(const physical_disk& disk, std::uint64_t size, bool status_line,
                    std::vector<container_trouble>* troubles);

// Groups the places a walk gave to `offsets` (ascending, each once): the
// places in the order of their first offset, how many occurrences each
// holds, and the place of each kept occurrence.
void group_places(const occurrence_offsets& kept, const std::vector<std::uint64_t>& offsets,
                  const std::vector<find_place>& walked, const std::vector<std::uint32_t>& place_of,
                  places_found* places);

#endif  // PLATTERHUNT_PLACES_FIND_PLACES_H_
