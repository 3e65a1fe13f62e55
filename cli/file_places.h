// /FILES: after the scan, every find tied to where it lives on the disk
// (partition, file system, file, or the area around them).  The file
// systems are parsed by a library in a child process, after root has been
// given up: bounded in memory, and ended when it makes no progress for a
// while, so that a damaged or hostile file system can crash or hang only
// that process.  Its end is then told in a warning, and the finds stand as
// reported, without their files.
#ifndef PLATTERHUNT_CLI_FILE_PLACES_H_
#define PLATTERHUNT_CLI_FILE_PLACES_H_

#include <cstdint>
#include <vector>

#include "disk/physical_disk.h"
#include "search/report.h"

// No news from the walk for this long ends it.
constexpr int kWalkSilenceSeconds = 30;

// More finds than this are not tied to files (the first ones are).
constexpr std::size_t kMaxPlacedFinds = 4 * 1024 * 1024;

// The byte offset of every find, as the scan reports them.
struct find_offsets {
  std::vector<std::uint64_t> offsets;
  bool overflow;  // more finds than kMaxPlacedFinds
};

// A report that keeps the offsets of the finds in `finds`.
report make_find_offsets_report(find_offsets* finds);

// Ties the finds to their places on `disk` (of `size` bytes), walking its
// file systems in a child process; `status_line`: show progress there.
void place_finds(const physical_disk& disk, std::uint64_t size, find_offsets* finds,
                 bool status_line, places_found* places);

#endif  // PLATTERHUNT_CLI_FILE_PLACES_H_
