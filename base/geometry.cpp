/*
 * Turns a cylinder, head and sector index into a linear address: with 16 heads and 63 sectors per
 * track, 1/2/5 gives (1 * 16 + 2) * 63 + 5 = 1139.
 */
#include "base/geometry.h"

std::uint64_t sector_lba(const disk_geometry& geometry, std::uint32_t cylinder, std::uint32_t head,
                         std::uint32_t sector_index) {
  // Widened first, so that the products are computed in 64 bits.
  return (static_cast<std::uint64_t>(cylinder) * geometry.heads + head) *
             geometry.sectors_per_track +
         sector_index;
}
