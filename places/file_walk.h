// The walk of the file systems, in a child process: every offset tied to
// where it lives on the disk (partition, file system, file, or the area
// around them).  The file systems are parsed by a library after root has
// been given up, in a bounded child (base/bounded_child.h) that keeps only
// the disk and its channel to the parent, so that a damaged or hostile
// file system can crash or hang only that process; its records
// (walk_records.h) are read as the words of such a process.
#ifndef PLATTERHUNT_PLACES_FILE_WALK_H_
#define PLATTERHUNT_PLACES_FILE_WALK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/place.h"
#include "disk/physical_disk.h"

// No news from the walk for this long ends it.
constexpr int kWalkSilenceSeconds = 30;
// Nor does a walk go on for longer than this, whatever it says meanwhile.
constexpr int kWalkTotalSeconds = 3600;
// A line of the walk's is never longer (a place's path is at most a few
// thousand bytes), and it never gives more warnings.
constexpr std::size_t kWalkMaxLineBytes = 64 * 1024;
constexpr std::size_t kWalkMaxWarnings = 1000;
// Nor more partitions than this (a GPT has 128 entries).
constexpr std::size_t kWalkMaxAreas = 1024;

// What the walk told, as the parent took it.
struct parsed_walk {
  std::vector<find_place> places;
  std::vector<std::uint32_t> place_of;  // per offset
  std::vector<std::string> warnings;
  std::vector<disk_area> areas;
  bool complete = false;
};

struct walk_limits {
  std::size_t line_bytes;
  int silence_seconds;
  int total_seconds;
};

// Reads what the walk `child` says on `fd` until it closes its end, and
// ends it (SIGKILL) when it breaks a limit: silent too long, on for too
// long, a line too long, a line that is not a record, or more places,
// offsets or warnings than a walk of `finds` offsets can have.  The reason
// it was ended, or "".  `status_line`: progress is shown there.
std::string listen_to_walk(int fd, pid_t child, const walk_limits& limits, std::size_t finds,
                           bool status_line, parsed_walk* walk);

// Walks the file systems of `disk` (of `size` bytes) in a child and ties
// each of `offsets` (ascending, each once) to its place.  "" with `walk`
// complete, or a warning that says why the walk failed.
std::string walk_file_systems(const physical_disk& disk, std::uint64_t size,
                              const std::vector<std::uint64_t>& offsets, bool status_line,
                              parsed_walk* walk);

#endif  // PLATTERHUNT_PLACES_FILE_WALK_H_
