// String mode: every occurrence of the pattern in a track, ASCII letters
// compared without regard to case, reported grouped by sector.
#ifndef PLATTERHUNT_SEARCH_STRING_SCAN_H_
#define PLATTERHUNT_SEARCH_STRING_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "search/match_tracker.h"
#include "search/report.h"
#include "search/string_match.h"

// Scans one track of `track_length` bytes (whole sectors) read from
// cylinder:head for `word`, prepared once for the whole run as `matcher`.
// Every sector in which at least one occurrence starts is handed to `out`
// as one find with its count, in the order of the sectors, once the track's
// scan has counted all of its occurrences.
void scan_track_for_string(const unsigned char* track, std::uint32_t track_length,
                           std::uint16_t cylinder, std::uint16_t head, const keyword& word,
                           const string_matcher& matcher, match_tracker* tracker,
                           const report& out);

#endif  // PLATTERHUNT_SEARCH_STRING_SCAN_H_
