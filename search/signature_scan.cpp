#include "search/signature_scan.h"

#include "base/geometry.h"

void scan_track_for_signature(const unsigned char* track, std::uint32_t track_length,
                              std::uint16_t cylinder, std::uint16_t head, std::uint64_t track_lba,
                              match_tracker* tracker, const report& out) {
  for (std::uint32_t offset = 0; offset + kSectorSize <= track_length; offset += kSectorSize) {
    if (track[offset + 510] == 0x55 && track[offset + 511] == 0xAA) {
      tracker->found = true;
      const std::uint32_t index = offset / kSectorSize;
      out.signature_found(
          out.state, signature_find{sector_location{cylinder, head, index}, track_lba + index});
    }
  }
}
