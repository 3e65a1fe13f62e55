// The string matcher against the plain window-by-window comparison on
// arbitrary tracks and patterns, on every vector path the processor has:
// any difference is a crash.  The first byte gives the pattern length, the
// pattern follows, the rest is the track.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "search/string_match.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t length = data[0];
  if (size < 1 + length) return 0;
  const unsigned char* pattern = data + 1;
  const unsigned char* track = pattern + length;
  const std::size_t track_size = size - 1 - length;

  std::vector<std::size_t> expected;
  for (std::size_t at = next_match_plain(pattern, length, track, track_size, 0); at != kNoMatch;
       at = next_match_plain(pattern, length, track, track_size, at + 1))
    expected.push_back(at);

  string_matcher matcher;
  prepare_string_matcher(pattern, length, &matcher);
  for (match_isa isa : {match_isa::avx2, match_isa::sse2, match_isa::scalar}) {
    if (!match_isa_available(isa)) continue;
    std::size_t index = 0;
    for (std::size_t at = next_match(matcher, track, track_size, 0, isa); at != kNoMatch;
         at = next_match(matcher, track, track_size, at + 1, isa)) {
      if (index >= expected.size() || expected[index] != at) std::abort();
      ++index;
    }
    if (index != expected.size()) std::abort();
  }
  return 0;
}
