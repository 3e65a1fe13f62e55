// Signature mode: sectors that end in the boot-record signature 0x55 0xAA.
#ifndef PLATTERHUNT_SEARCH_SIGNATURE_SCAN_H_
#define PLATTERHUNT_SEARCH_SIGNATURE_SCAN_H_

#include <cstdint>

#include "search/match_tracker.h"
#include "search/report.h"

// Looks at bytes 510 and 511 of every sector of one track of `track_length`
// bytes read from cylinder:head and hands each sector that carries the
// signature to `out`, in order.
// `track_lba` is the logical block address of the track's first sector.
void scan_track_for_signature(const unsigned char* track, std::uint32_t track_length,
                              std::uint16_t cylinder, std::uint16_t head, std::uint64_t track_lba,
                              match_tracker* tracker, const report& out);

#endif  // PLATTERHUNT_SEARCH_SIGNATURE_SCAN_H_
