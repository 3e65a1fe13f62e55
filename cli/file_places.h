// /FILES: after the scan, every find tied to where it lives on the disk
// (partition, file system, file, or the area around them).  The file
// systems are parsed by a library in a child process, after root has been
// given up: bounded in memory, and ended when it makes no progress for a
// while, so that a damaged or hostile file system can crash or hang only
// that process.  Its end is then told in a warning, and the finds stand as
// reported, without their files.
#ifndef PLATTERHUNT_CLI_FILE_PLACES_H_
#define PLATTERHUNT_CLI_FILE_PLACES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "search/report.h"

// No news from the walk for this long ends it.
constexpr int kWalkSilenceSeconds = 30;
// Nor does a walk go on for longer than this, whatever it says meanwhile.
constexpr int kWalkTotalSeconds = 3600;
// A line of the walk's is never longer (a place's path is at most a few
// thousand bytes), and it never gives more warnings.
constexpr std::size_t kWalkMaxLineBytes = 64 * 1024;
constexpr std::size_t kWalkMaxWarnings = 1000;

// More finds than this are not tied to files (the first ones are).
constexpr std::size_t kMaxPlacedFinds = 4 * 1024 * 1024;

// The byte offset of every find, as the scan reports them.
struct find_offsets {
  std::vector<std::uint64_t> offsets;
  bool overflow;  // more finds than kMaxPlacedFinds
};

// A report that keeps the offsets of the finds in `finds`.
report make_find_offsets_report(find_offsets* finds);

// What the walk told, as the parent took it.
struct parsed_walk {
  std::vector<find_place> places;
  std::vector<std::uint32_t> place_of;
  std::vector<std::string> warnings;
  bool complete = false;
};

struct walk_limits {
  std::size_t line_bytes;
  int silence_seconds;
  int total_seconds;
};

// Reads what the walk `child` says on `fd` until it closes its end, and
// ends it (SIGKILL) when it breaks a limit: silent too long, on for too
// long, a line too long, or more places, offsets or warnings than a walk of
// `finds` finds can have.  The reason it was ended, or "".
std::string listen_to_walk(int fd, pid_t child, const walk_limits& limits, std::size_t finds,
                           bool status_line, parsed_walk* walk);

// Ties the finds to their places on `disk` (of `size` bytes), walking its
// file systems in a child process; `status_line`: show progress there.
void place_finds(const physical_disk& disk, std::uint64_t size, find_offsets* finds,
                 bool status_line, places_found* places);

#endif  // PLATTERHUNT_CLI_FILE_PLACES_H_
