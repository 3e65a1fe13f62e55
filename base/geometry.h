// The shape of a disk as the program sees it: sectors of 512 bytes, grouped
// in tracks of sectors_per_track sectors, one track per head of a cylinder.
#ifndef PLATTERHUNT_BASE_GEOMETRY_H_
#define PLATTERHUNT_BASE_GEOMETRY_H_

#include <cstdint>

// Every sector the program reads, scans or saves is this many bytes,
// whatever the device's own sector size.
constexpr std::uint32_t kSectorSize = 512;

struct disk_geometry {
  std::uint16_t cylinders;
  std::uint16_t heads;
  std::uint16_t sectors_per_track;
};

// The logical block address (in sectors of kSectorSize from the start of
// the disk) of the sector with the 0-based `sector_index` in the track of
// `cylinder` and `head`.
std::uint64_t sector_lba(const disk_geometry& geometry, std::uint32_t cylinder, std::uint32_t head,
                         std::uint32_t sector_index);

#endif  // PLATTERHUNT_BASE_GEOMETRY_H_
