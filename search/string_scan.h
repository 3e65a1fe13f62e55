// String mode: every occurrence of the pattern in a track, ASCII letters
// compared without regard to case, reported grouped by sector.
#ifndef PLATTERHUNT_SEARCH_STRING_SCAN_H_
#define PLATTERHUNT_SEARCH_STRING_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "cli/options.h"
#include "search/match_tracker.h"

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);
constexpr std::size_t kMaxPatternLength = kArgumentBufferSize - 1;

// The pattern prepared for searching.  A data byte b matches pattern byte i
// when (b | fold_mask[i]) == folded[i]: letters carry the mask 0x20, which
// maps both cases to the lower one; every other byte must match exactly.
struct string_matcher {
  std::uint32_t length;
  // Two positions whose bytes filter candidates before the full comparison:
  // the first byte and, where the pattern has one, a byte that differs from
  // it (so that runs of one letter do not pass the filter everywhere).
  std::uint32_t filter_offset;
  // Padded so that the comparison can read 16 bytes at a time.
  alignas(16) unsigned char folded[kMaxPatternLength + 17];
  alignas(16) unsigned char fold_mask[kMaxPatternLength + 17];
};

// length <= kMaxPatternLength.
void prepare_string_matcher(const unsigned char* pattern, std::uint32_t length,
                            string_matcher* matcher);

// The first start position >= `from` of an occurrence within data[0, size),
// or kNoMatch.  Occurrences may overlap; every start from 0 to size - length
// counts.  The empty pattern matches at every position from 0 to size - 1.
std::size_t next_match(const string_matcher& matcher,
                       const unsigned char* data, std::size_t size,
                       std::size_t from);

// The same result by the plain window-by-window comparison; the yardstick
// for next_match.
std::size_t next_match_plain(const unsigned char* pattern,
                             std::uint32_t length, const unsigned char* data,
                             std::size_t size, std::size_t from);

// Scans one track of `track_length` bytes (whole sectors) read from
// cylinder:head, reporting on standard error and, with dumping on, saving
// the sector of each new report line.
void scan_track_for_string(const unsigned char* track,
                           std::uint32_t track_length, std::uint16_t cylinder,
                           std::uint16_t head, const search_options& options,
                           match_tracker* tracker);

// Ends the open report line with its count, then reports the dump file of
// that line if it could not be written.
void close_report_line(match_tracker* tracker);

#endif  // PLATTERHUNT_SEARCH_STRING_SCAN_H_
