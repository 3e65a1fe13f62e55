// Where a byte of a disk lives: in which partition, file system and file,
// or in which area around them, as the walk of the partitions and file
// systems tells it.
#ifndef PLATTERHUNT_BASE_PLACE_H_
#define PLATTERHUNT_BASE_PLACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class place_kind {
  file,                // in the data of a file (for NTFS also in its MFT entry)
  file_slack,          // past a file's end, in its last block
  unallocated,         // in unallocated space of a file system
  file_system_data,    // in a file system's own structures (tables, journal)
  no_file_system,      // in a partition without a file system that can be read
  outside_partitions,  // outside every partition (partition tables, gaps)
  outside_file_system,  // in a partition, past the end of its file system
  unknown,             // not tied: the walk could not say
};

struct find_place {
  place_kind kind;
  int partition;            // as the system numbers it, from 1; 0: the whole disk
  std::string file_system;  // "ext4", "ntfs", "fat16", ...
  std::string path;         // of the file
  bool deleted;             // the file was deleted (its data is still known)
  std::string entry_label;  // "inode", "MFT entry", "directory entry"
  std::uint64_t entry;      // the file's metadata address
};

// A stretch of the disk as its partition table lays it out: a partition
// (with the file system found in it, if any), for the map of a report.
struct disk_area {
  int partition;            // as find_place numbers it; 0: a file system on the whole disk
  std::uint64_t start;      // first byte
  std::uint64_t end;        // past the last byte
  std::string file_system;  // "ext4", "ntfs", ...; "" when none can be read
  std::string description;  // as the partition table names its type: "Linux (0x83)", ...
};

// Where the occurrences of a search live, grouped by place.
struct places_found {
  std::vector<find_place> places;          // in the order of their first occurrence on the disk
  std::vector<std::uint64_t> occurrences;  // per place: how many
  // Per occurrence, numbered in the order the finds gave them (find after
  // find, each find's occurrences in order): its place, or kNoPlace.
  std::vector<std::uint32_t> place_of;
  std::vector<std::string> warnings;  // what could not be walked, and why
  std::vector<disk_area> areas;       // the partitions, in the order of the table
};

constexpr std::uint32_t kNoPlace = UINT32_MAX;

// More occurrences than this are not tied to files (the first ones are).
constexpr std::size_t kMaxPlacedFinds = 4 * 1024 * 1024;

// The kind in words, for machines: "file", "file slack", "unallocated", ...
const char* place_kind_name(place_kind kind);

#endif  // PLATTERHUNT_BASE_PLACE_H_
