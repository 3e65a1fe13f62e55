/*
 * Tests the find's pattern at each offset of its sector, ignoring ASCII case, so overlapping
 * occurrences are listed too.
 */
#include "search/occurrences.h"

namespace {

unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool matches_at(const unsigned char* at, const unsigned char* pattern, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i)
    if (fold(at[i]) != fold(pattern[i])) return false;
  return true;
}

}  // namespace

std::vector<std::uint32_t> occurrence_offsets(const string_find& find) {
  std::vector<std::uint32_t> offsets;
  offsets.reserve(find.count);
  const byte_window& bytes = find.bytes;
  for (std::uint32_t at = 0; at < kSectorSize; ++at) {
    // An occurrence may run on into the `after` bytes past the sector; once one would not fit, no
    // later offset can.
    if (at + find.pattern_length > kSectorSize + bytes.after) break;
    if (matches_at(bytes.sector + at, find.pattern, find.pattern_length)) offsets.push_back(at);
  }
  return offsets;
}
