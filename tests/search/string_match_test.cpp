/*
 * Checks a byte search that ignores the case of ASCII letters, on every instruction set the
 * processor offers. Two helpers collect all match offsets, one through a prepared matcher and one
 * through the plain comparison, and step through the data alike so that their lists can be
 * compared directly. Fixed cases pin down the rules for both; random tracks then hold the prepared
 * matcher to the plain one.
 */
#include "search/string_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Ask match_isa_available before using an entry, as the loops below do. The default,
// match_isa::best, is not listed because it is a choice among paths and not a path itself.
const match_isa kAllIsas[] = {match_isa::avx2, match_isa::sse2, match_isa::scalar};

std::vector<std::size_t> all_matches(const std::string& pattern,
                                     const std::vector<unsigned char>& data,
                                     match_isa isa = match_isa::best) {
  string_matcher matcher;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pattern.data());
  prepare_string_matcher(bytes, static_cast<std::uint32_t>(pattern.size()), &matcher);
  std::vector<std::size_t> found;
  // The search resumes one byte after each match, not after its end, so overlapping matches count:
  // "aa" in "aaaa" gives 0, 1 and 2. After a match on the last byte it starts at the data's size,
  // where even an empty pattern must yield kNoMatch.
  for (std::size_t at = next_match(matcher, data.data(), data.size(), 0, isa); at != kNoMatch;
       at = next_match(matcher, data.data(), data.size(), at + 1, isa))
    found.push_back(at);
  return found;
}

std::vector<std::size_t> all_matches_plain(const std::string& pattern,
                                           const std::vector<unsigned char>& data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(pattern.data());
  const auto length = static_cast<std::uint32_t>(pattern.size());
  std::vector<std::size_t> found;
  for (std::size_t at = next_match_plain(bytes, length, data.data(), data.size(), 0);
       at != kNoMatch; at = next_match_plain(bytes, length, data.data(), data.size(), at + 1))
    found.push_back(at);
  return found;
}

std::vector<unsigned char> bytes_of(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(next_match, known_cases) {
  struct match_case {
    const char* name;
    std::string pattern;
    std::string data;
    std::vector<std::size_t> expected;
  };
  // '@' and '`' differ just in bit 0x20, as do '[' and '{' or 0xC9 and 0xE9. A search that ignored
  // that bit for every byte would wrongly match at offset 0 in those cases. Strings holding a NUL
  // are given a length, since they would otherwise end there.
  const std::vector<match_case> cases = {
      {"letters of either case", "abc", "xABCxabcxaBc", {1, 5, 9}},
      {"no folding above 0x7F", "\xE9", "\xC9\xE9", {1}},
      {"no folding of non-letters", "@[", "`{@[", {2}},
      {"overlapping", "aa", "aaaa", {0, 1, 2}},
      {"ends on the last byte", "end", "the end", {4}},
      {"whole data", "abc", "ABC", {0}},
      {"longer than the data", "abcd", "abc", {}},
      {"NUL is an ordinary byte", std::string("a\0b", 3), std::string("xa\0bA\0B", 7), {1, 4}},
      {"empty pattern matches everywhere", "", "xyz", {0, 1, 2}},
      {"empty pattern, empty data", "", "", {}},
  };
  for (const match_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (match_isa isa : kAllIsas) {
      if (match_isa_available(isa)) {
        EXPECT_EQ(all_matches(c.pattern, bytes_of(c.data), isa), c.expected);
      }
    }
    EXPECT_EQ(all_matches_plain(c.pattern, bytes_of(c.data)), c.expected);
  }
}

// Data drawn from a small alphabet with both letter cases, near-letters,
// high bytes and NULs, so that partial matches are frequent.
unsigned char random_byte(std::mt19937& random) {
  static const unsigned char alphabet[] = {'a', 'A', 'b',  'B',  'z',  'Z',  '@',  '[',
                                           '`', '{', 0x00, 0x80, 0xC1, 0xE1, 0xFF, ' '};
  return alphabet[random() % sizeof alphabet];
}

TEST(next_match, agrees_with_the_plain_comparison_on_random_tracks) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    // Every fifth round has 0 to 63 bytes, so the data may be empty or shorter than the pattern;
    // the others have one to eight whole sectors.
    const std::size_t size = (round % 5 == 0) ? random() % 64 : 512 * (1 + random() % 8);
    std::vector<unsigned char> data(size);
    const bool dense = round % 2 == 0;
    for (unsigned char& byte : data)
      byte = dense ? random_byte(random) : static_cast<unsigned char>(random());
    std::string pattern;
    const std::size_t length = round % 7 == 0 ? random() % 256 : random() % 6;
    for (std::size_t i = 0; i < length; ++i)
      pattern.push_back(static_cast<char>(random_byte(random)));
    // Plant copies, case-flipped, at the very start, the very end and
    // somewhere in between.
    if (length > 0 && length <= size) {
      // The length check above keeps size - length from wrapping below zero. Planted copies may
      // overwrite one another, so the expected offsets come from the plain search and not from
      // these positions.
      for (std::size_t at : {std::size_t{0}, size - length, random() % (size - length + 1)}) {
        for (std::size_t i = 0; i < length; ++i) {
          unsigned char c = static_cast<unsigned char>(pattern[i]);
          // Only letters are flipped, because changing bit 0x20 in any other byte would make it a
          // different byte to the search.
          if (random() % 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
          data[at + i] = c;
        }
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::size_t> expected = all_matches_plain(pattern, data);
    for (match_isa isa : kAllIsas) {
      if (match_isa_available(isa)) {
        ASSERT_EQ(all_matches(pattern, data, isa), expected);
      }
    }
  }
}

TEST(next_match, every_vector_path_is_exercised_here) {
  // The vector paths are checked only where the processor has them; say so
  // when one is missing rather than pass quietly.
  if (!match_isa_available(match_isa::avx2))
    GTEST_SKIP() << "this processor has no AVX2; only the SSE2 and scalar paths ran";
  SUCCEED();
}

TEST(next_match, runs_of_one_letter) {
  std::vector<unsigned char> track(63 * 512, 'a');
  // The first 64 letters match almost everywhere and the last one fails, so long partial matches
  // must not be reported.
  EXPECT_TRUE(all_matches(std::string(64, 'a') + "b", track).empty());
  // A pattern of 255 bytes fits at 32256 - 254 = 32002 places in this track, and all of them
  // match.
  EXPECT_EQ(all_matches(std::string(255, 'A'), track).size(), track.size() - 254);
  track.back() = 'B';
  // With the final byte now 'B', the 65-byte pattern matches once, at 32256 - 65 = 32191, ending
  // on the last byte.
  EXPECT_EQ(all_matches(std::string(64, 'a') + "b", track),
            std::vector<std::size_t>{track.size() - 65});
}

}  // namespace
