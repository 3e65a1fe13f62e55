// Finding a pattern in a block of bytes, ASCII letters compared without
// regard to case; every other byte value, NUL and 0x80-0xFF included, only
// equals itself.
#ifndef PLATTERHUNT_SEARCH_STRING_MATCH_H_
#define PLATTERHUNT_SEARCH_STRING_MATCH_H_

#include <cstddef>
#include <cstdint>

#include "search/matcher.h"

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);
constexpr std::uint32_t kMaxPatternLength = 255;

// The pattern prepared for searching.  A data byte b matches pattern byte i
// when (b | fold_mask[i]) == folded[i]: letters carry the mask 0x20, which
// maps both cases to the lower one; every other byte must match exactly.
struct string_matcher {
  std::uint32_t length;
  // Candidates are filtered on two bytes of the pattern before the full
  // comparison: the two that are rarest on a typical disk (text, zeros,
  // binary), and different from each other where the pattern allows, so
  // that neither text nor runs of one letter pass the filter everywhere.
  std::uint32_t filter_first;
  std::uint32_t filter_second;
  // Padded so that the comparison can read 16 bytes at a time.
  alignas(16) unsigned char folded[kMaxPatternLength + 17];
  alignas(16) unsigned char fold_mask[kMaxPatternLength + 17];
};

// length <= kMaxPatternLength.
void prepare_string_matcher(const unsigned char* pattern, std::uint32_t length,
                            string_matcher* matcher);

// Which vector instructions next_match may use; `best` picks the widest the
// processor has.  The others exist so that every path can be tested.
enum class match_isa { best, avx2, sse2, scalar };

// True when the processor can run `isa`.
bool match_isa_available(match_isa isa);

// The first start position >= `from` of an occurrence within data[0, size),
// or kNoMatch.  Occurrences may overlap; every start from 0 to size - length
// counts.  The empty pattern matches at every position from 0 to size - 1.
std::size_t next_match(const string_matcher& matcher, const unsigned char* data, std::size_t size,
                       std::size_t from, match_isa isa = match_isa::best);

// The same result by the plain window-by-window comparison; the yardstick
// for next_match.
std::size_t next_match_plain(const unsigned char* pattern, std::uint32_t length,
                             const unsigned char* data, std::size_t size, std::size_t from);

// One pattern of at least one byte (number `id`) as a matcher (matcher.h):
// the scan above on the widest instructions the processor has.  False when
// there is no memory for it.
bool make_single_literal_matcher(const unsigned char* pattern, std::uint32_t length,
                                 std::uint32_t id, matcher* out);

#endif  // PLATTERHUNT_SEARCH_STRING_MATCH_H_
