// Signature mode: sectors that end in the boot-record signature 0x55 0xAA,
// which marks master boot records and partition boot sectors.  Only bytes
// 510 and 511 of each sector are looked at.
#ifndef PLATTERHUNT_SEARCH_SIGNATURE_SCAN_H_
#define PLATTERHUNT_SEARCH_SIGNATURE_SCAN_H_

#include <cstdint>

#include "search/find.h"
#include "search/matcher.h"
#include "search/stream_scan.h"

// The signature as a matcher (matcher.h): pattern 0, the two bytes at the
// end of every sector of the stream.
void make_boot_signature_matcher(matcher* out);

// The patterns of signature mode: the one signature.
pattern_table boot_signature_patterns();

// Looks at bytes 510 and 511 of every sector of one track of `track_length`
// bytes read from cylinder:head, whose first sector has the logical block
// address `track_lba`, and hands each sector that carries the signature to
// `out`, in order.
void scan_track_for_signature(const unsigned char* track, std::uint32_t track_length,
                              std::uint16_t cylinder, std::uint16_t head, std::uint64_t track_lba,
                              match_tracker* tracker, const find_sink& out);

#endif  // PLATTERHUNT_SEARCH_SIGNATURE_SCAN_H_
