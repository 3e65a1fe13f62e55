// The many-literal search against the plain comparison, where the engine
// underneath is weakest: few occurrences among bytes that match nothing,
// right up to the end of blocks of many lengths.
#include "search/multi_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

using occurrence = std::pair<std::uint32_t, std::uint64_t>;  // pattern, end

void keep(void* context, std::uint32_t id, std::uint64_t, std::uint64_t end) {
  static_cast<std::vector<occurrence>*>(context)->emplace_back(id, end);
}

TEST(multi_match, reports_every_occurrence_up_to_the_end_of_a_block) {
  std::mt19937 random(2026);
  for (int round = 0; round < 400; ++round) {
    // A few short patterns of few byte values, NUL and letters included,
    // NUL first too (as UTF-16LE text often begins), never NUL alone.
    std::vector<std::string> texts;
    const int count = 2 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      std::string text;
      const auto length = 1 + random() % 6;
      for (unsigned k = 0; k < length; ++k) text += "&aAbB\0"[random() % 6];
      if (text.find_first_not_of('\0') == std::string::npos) text += 'b';
      texts.push_back(text);
    }
    std::vector<literal_pattern> patterns;
    for (std::size_t i = 0; i < texts.size(); ++i)
      patterns.push_back(literal_pattern{reinterpret_cast<const unsigned char*>(texts[i].data()),
                                         texts[i].size(), static_cast<std::uint32_t>(i)});
    std::string error;
    multi_matcher* matcher = compile_multi_matcher(patterns.data(), patterns.size(), &error);
    ASSERT_NE(matcher, nullptr) << error;
    match_scratch* scratch = new_match_scratch(matcher, &error);
    ASSERT_NE(scratch, nullptr) << error;
    for (const std::size_t length : {1, 31, 32, 33, 64, 65, 100, 511, 512, 513, 1024, 1025, 4000}) {
      // One pattern planted so that it ends at each of the block's last
      // 80 bytes in turn, nothing else that matches around it.
      for (std::size_t end = length > 80 ? length - 80 : 1; end <= length; ++end) {
        const std::string& text = texts[end % texts.size()];
        if (text.size() > end) continue;
        std::vector<unsigned char> block(length, round % 2 == 0 ? 'x' : '\0');
        std::copy(text.begin(), text.end(), block.begin() + static_cast<long>(end - text.size()));
        std::vector<occurrence> expected;
        for (std::size_t i = 0; i < texts.size(); ++i)
          for (std::size_t at = 0; at + texts[i].size() <= length; ++at) {
            std::size_t k = 0;
            while (k < texts[i].size() && fold(block[at + k]) == fold(texts[i][k])) ++k;
            if (k == texts[i].size()) expected.emplace_back(i, at + k);
          }
        std::vector<occurrence> seen;
        ASSERT_TRUE(multi_match_block(matcher, scratch, block.data(), block.size(),
                                      match_sink{&seen, keep}, &error))
            << error;
        // In the order of their ends.
        ASSERT_TRUE(std::is_sorted(
            seen.begin(), seen.end(),
            [](const occurrence& a, const occurrence& b) { return a.second < b.second; }));
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(seen, expected) << "round " << round << ", block of " << length
                                  << ", planted to end at " << end;
      }
    }
    free_match_scratch(scratch);
    free_multi_matcher(matcher);
  }
}

TEST(multi_match, refuses_a_pattern_of_nul_bytes_alone) {
  const unsigned char nuls[2] = {0, 0};
  const literal_pattern pattern{nuls, 2, 7};
  std::string error;
  EXPECT_EQ(compile_multi_matcher(&pattern, 1, &error), nullptr);
  EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

// More literals than one database holds: they are compiled as several,
// and a literal of each is found, whichever database it went to; a limit
// on the databases' size refuses them all, whether one or several parts
// were over it when compiling stopped.
TEST(multi_match, a_long_list_is_compiled_in_parts_and_bounded_in_size) {
  std::mt19937 random(17);
  std::vector<std::string> texts;
  std::set<std::string> seen;
  while (texts.size() < 25000) {
    std::string text;
    for (int k = 0; k < 10; ++k) text += static_cast<char>('a' + random() % 26);
    if (seen.insert(text).second) texts.push_back(text);
  }
  std::vector<literal_pattern> patterns;
  for (std::size_t i = 0; i < texts.size(); ++i)
    patterns.push_back(literal_pattern{reinterpret_cast<const unsigned char*>(texts[i].data()),
                                       texts[i].size(), static_cast<std::uint32_t>(i)});
  std::string error;
  multi_matcher* matcher = compile_keyword_matcher(patterns.data(), patterns.size(), nullptr, 0,
                                                   SIZE_MAX, &error);
  ASSERT_NE(matcher, nullptr) << error;
  match_scratch* scratch = new_match_scratch(matcher, &error);
  ASSERT_NE(scratch, nullptr) << error;
  // One literal from every thousand, each between dashes, which no literal has.
  std::string block;
  std::vector<occurrence> expected;
  for (std::size_t i = 0; i < texts.size(); i += 1000) {
    block += "--" + texts[i];
    expected.emplace_back(static_cast<std::uint32_t>(i), block.size());
  }
  block += std::string(kSafeDistance, '-');
  std::vector<occurrence> found;
  ASSERT_TRUE(multi_match_block(matcher, scratch,
                                reinterpret_cast<const unsigned char*>(block.data()), block.size(),
                                match_sink{&found, keep}, &error))
      << error;
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  free_match_scratch(scratch);
  free_multi_matcher(matcher);

  for (const std::size_t limit : {std::size_t{1}, std::size_t{1} << 20}) {
    error.clear();
    EXPECT_EQ(compile_keyword_matcher(patterns.data(), patterns.size(), nullptr, 0, limit, &error),
              nullptr)
        << "limit " << limit;
    EXPECT_NE(error.find("allowed"), std::string::npos) << error;
  }
}

}  // namespace
