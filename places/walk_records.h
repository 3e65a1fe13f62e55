// What the walk of the file systems (file_walk.h) sends its parent, one
// record per line: text fields parted by tabs, a tab, newline or backslash
// inside a field escaped.  The child writes them; the parent reads them as
// what they are, the words of a process that parsed evidence: a line that
// is not a record of these kinds, or whose numbers do not read, is refused.
//
//   P  a place: kind, partition, deleted, entry, file system, entry label, path
//   O  the place (its number among the P records) of the next offset
//   A  a partition: number, first byte, end byte, file system, description
//   W  a warning: what could not be walked, and why
//   S  progress: files looked at so far, and what is being walked
//   E  the end: every offset has its place
//   .  nothing but a sign of life
#ifndef PLATTERHUNT_PLACES_WALK_RECORDS_H_
#define PLATTERHUNT_PLACES_WALK_RECORDS_H_

#include <cstdint>
#include <string>

#include "base/place.h"

std::string place_record(const find_place& place);
std::string offset_record(std::uint32_t place);
std::string area_record(const disk_area& area);
std::string warning_record(const std::string& text);
std::string progress_record(std::uint64_t files, const std::string& what);
std::string end_record();
std::string alive_record();

// One record as read back.
struct walk_record {
  enum class kind { place, offset, area, warning, progress, end, alive } type;
  find_place place;        // place
  disk_area area;          // area
  std::uint32_t index;     // offset: its place's number
  std::string text;        // warning; progress: what is walked
  std::uint64_t files;     // progress
};

// Reads `line` (without its newline); false for anything that is not a
// record of the kinds above, whole and with numbers that read.
bool read_walk_record(const std::string& line, walk_record* record);

#endif  // PLATTERHUNT_PLACES_WALK_RECORDS_H_
