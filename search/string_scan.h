// String mode: every occurrence of the pattern in a track, ASCII letters
// compared without regard to case, reported grouped by sector.
#ifndef PLATTERHUNT_SEARCH_STRING_SCAN_H_
#define PLATTERHUNT_SEARCH_STRING_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "cli/options.h"
#include "search/match_tracker.h"
#include "search/string_match.h"

// Scans one track of `track_length` bytes (whole sectors) read from
// cylinder:head, reporting on standard error and, with dumping on, saving
// the sector of each new report line.  `matcher` is options.pattern,
// prepared once for the whole run.
void scan_track_for_string(const unsigned char* track, std::uint32_t track_length,
                           std::uint16_t cylinder, std::uint16_t head,
                           const search_options& options, const string_matcher& matcher,
                           match_tracker* tracker);

// Ends the open report line with its count, then reports the dump file of
// that line if it could not be written.
void close_report_line(match_tracker* tracker);

#endif  // PLATTERHUNT_SEARCH_STRING_SCAN_H_
