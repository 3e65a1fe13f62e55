/*
 * Finds sectors ending in 0x55 0xAA by comparing two bytes per sector instead of searching the
 * whole block. One scan function does the comparing and is wrapped in a matcher. The track scan
 * runs that same matcher over one track, collects the hits, then turns each into a find record
 * with its disk position.
 */
#include "search/signature_scan.h"

#include <string>
#include <vector>

namespace {

constexpr unsigned char kSignature[] = {0x55, 0xAA};


// Bytes 510 and 511 of every sector that lies wholly in the block: the
// block's first byte is at stream offset `base`, and sectors begin at
// multiples of kSectorSize there.
bool scan_sector_ends(const matcher&, matcher_scratch*, const unsigned char* bytes,
                      std::size_t length, std::uint64_t base, const match_sink& sink,
                      std::string*) {
  // Distance from the block's start to the first sector boundary: with base 1000, 1000 % 512 is
  // 488, so at is 24 (stream offset 1024). The outer modulo turns 512 into 0 when base is already
  // on a boundary.
  std::size_t at = static_cast<std::size_t>((kSectorSize - base % kSectorSize) % kSectorSize);
  // A sector cut off by the block's end is skipped. Reported positions count from the block's
  // start, without base.
  for (; at + kSectorSize <= length; at += kSectorSize)
    if (bytes[at + 510] == kSignature[0] && bytes[at + 511] == kSignature[1])
      sink.on_match(sink.context, 0, at + 510, at + kSectorSize);
  return true;
}

}  // namespace

void make_boot_signature_matcher(matcher* out) {
  *out = matcher{nullptr, 2, false, true, no_scratch, free_no_scratch, scan_sector_ends, nullptr};
  out->light = true;
}

pattern_table boot_signature_patterns() {
  return pattern_table{{pattern_info{find_kind::boot_signature, 0, text_form::ascii, kSignature, 2}},
                       nullptr,
                       0,
                       false};
}

void scan_track_for_signature(const unsigned char* track, std::uint32_t track_length,
                              std::uint16_t cylinder, std::uint16_t head, std::uint64_t track_lba,
                              match_tracker* tracker, const find_sink& out) {
  matcher signature;
  make_boot_signature_matcher(&signature);
  std::vector<std::uint64_t> ends;
  const match_sink keep{&ends, [](void* context, std::uint32_t, std::uint64_t, std::uint64_t end) {
                          static_cast<std::vector<std::uint64_t>*>(context)->push_back(end);
                        }};
  std::string error;
  signature.scan(signature, nullptr, track, track_length, 0, keep, &error);
  for (const std::uint64_t end : ends) {
    // A hit ends where its sector ends, so end 1024 gives index 1.
    const std::uint32_t index = static_cast<std::uint32_t>(end / kSectorSize - 1);
    // With track_lba 63 and index 1, start is 64 * 512 + 510 = 33278, a byte offset on the disk.
    const std::uint64_t start = (track_lba + index) * kSectorSize + 510;
    // The record below points to this local, which lasts only for this iteration.
    const occurrence at{start, start + 2, nullptr};
    const byte_window bytes{track + static_cast<std::size_t>(index) * kSectorSize, 0, 0};
    tracker->found = true;
    out.found(out.state, find_record{find_kind::boot_signature,
                                     sector_location{cylinder, head, index},
                                     track_lba + index,
                                     nullptr,
                                     text_form::ascii,
                                     kSignature,
                                     2,
                                     1,
                                     &at,
                                     0,
                                     bytes,
                                     0,
                                     0});
  }
}
