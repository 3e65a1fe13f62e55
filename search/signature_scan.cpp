#include "search/signature_scan.h"

#include <cstdio>

#include "base/console.h"
#include "disk/physical_disk.h"

void scan_track_for_signature(const unsigned char* track, std::uint32_t track_length,
                              std::uint16_t cylinder, std::uint16_t head, match_tracker* tracker) {
  for (std::uint32_t offset = 0; offset + kSectorSize <= track_length; offset += kSectorSize) {
    if (track[offset + 510] == 0x55 && track[offset + 511] == 0xAA) {
      tracker->found = true;
      console_printf("Info: Found 0x55aa at c:h:s %d:%d:%d\n", cylinder, head,
                     static_cast<int>(offset / kSectorSize + 1));
    }
  }
}
