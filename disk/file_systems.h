// Where bytes of a disk live: its partition table (MBR with extended
// partitions, GPT, or none, with a file system on the whole disk), and in
// each partition its file system and files, through The Sleuth Kit's
// library.  Every file is looked at once, deleted ones included where the
// file system still knows their data, by the addresses of its data blocks
// (no content is read); on NTFS also the MFT entry that holds a file's
// resident data and names.
//
// The library parses whatever the disk holds: call this in a process of its
// own, without root, bounded in memory and time (cli/file_places.h).
#ifndef PLATTERHUNT_DISK_FILE_SYSTEMS_H_
#define PLATTERHUNT_DISK_FILE_SYSTEMS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/place.h"
#include "base/return_codes.h"
#include "disk/disk_image.h"

// Told as the walk goes: what it walks, and how many files it has looked at.
struct walk_progress {
  void* context;
  void (*tell)(void* context, const char* what, std::uint64_t files);
};

struct placed_offsets {
  std::vector<find_place> places;       // each place once
  std::vector<std::uint32_t> place_of;  // for each offset, its place
  std::vector<std::string> warnings;    // what could not be walked, and why
  std::vector<disk_area> areas;         // the partitions and their file systems
};

// Where each of `offsets` (byte offsets on the disk, ascending) lives.
void place_offsets(const disk_bytes& disk, const std::vector<std::uint64_t>& offsets,
                   const walk_progress& progress, placed_offsets* result);

#endif  // PLATTERHUNT_DISK_FILE_SYSTEMS_H_
