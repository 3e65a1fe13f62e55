// The search of decoded data against a plain oracle: every occurrence
// counted, the first ones kept with the bytes around them, whatever the
// sizes of the pieces the data arrives in (one byte, a few, many KiB).
#include "search/decoded_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search/find.h"
#include "search/multi_match.h"

namespace {

const std::vector<std::string> kWords = {"quartz", "tz q", "ledgerledger", "e"};

std::string data_with_words(std::size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data;
  while (data.size() < length) {
    if (rng() % 5 == 0)
      data += kWords[rng() % 3];
    else
      data += static_cast<char>('a' + rng() % 26);
  }
  return data;
}

struct oracle_match {
  std::uint32_t pattern;
  std::size_t start;
};

std::vector<oracle_match> oracle(const std::string& data) {
  std::vector<oracle_match> all;
  for (std::uint32_t id = 0; id < kWords.size(); ++id)
    for (std::size_t at = data.find(kWords[id]); at != std::string::npos;
         at = data.find(kWords[id], at + 1))
      all.push_back(oracle_match{id, at});
  return all;
}

// kWords, each numbered by its place.
bool make_word_matcher(matcher* finder, std::string* error) {
  std::vector<literal_pattern> literals;
  for (std::uint32_t id = 0; id < kWords.size(); ++id)
    literals.push_back(literal_pattern{reinterpret_cast<const unsigned char*>(kWords[id].data()),
                                       kWords[id].size(), id});
  return make_literal_set_matcher(literals.data(), literals.size(), finder, error);
}

TEST(decoded_scan, finds_what_the_oracle_finds_in_pieces_of_any_size) {
  matcher finder{};
  std::string error;
  ASSERT_TRUE(make_word_matcher(&finder, &error)) << error;
  constexpr std::uint32_t kKept = 50;
  decoded_scan* scan = new_decoded_scan(finder, kKept, &error);
  ASSERT_NE(scan, nullptr) << error;
  const std::string data = data_with_words(200000, 11);
  const std::vector<oracle_match> expected = oracle(data);
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{33}, std::size_t{4096},
                            std::size_t{65536}, data.size()}) {
    begin_decoded_data(scan);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t length = std::min(piece, data.size() - at);
      ASSERT_TRUE(scan_decoded_piece(scan, reinterpret_cast<const unsigned char*>(data.data()) + at,
                                     length, &error))
          << error;
    }
    end_decoded_data(scan);
    const std::vector<decoded_match>& found = decoded_matches(scan);
    std::size_t next = 0;
    for (std::uint32_t id = 0; id < kWords.size(); ++id) {
      std::vector<std::size_t> starts;
      for (const oracle_match& m : expected)
        if (m.pattern == id) starts.push_back(m.start);
      ASSERT_EQ(decoded_count(scan, id), starts.size()) << kWords[id] << " in pieces of " << piece;
      const std::size_t kept = std::min<std::size_t>(starts.size(), kKept);
      for (std::size_t i = 0; i < kept; ++i, ++next) {
        ASSERT_LT(next, found.size());
        const decoded_match& m = found[next];
        ASSERT_EQ(m.pattern, id);
        ASSERT_EQ(m.start, starts[i]) << kWords[id] << " in pieces of " << piece;
        EXPECT_EQ(m.end, starts[i] + kWords[id].size());
        // The context: kContextBytes each side where the data has them.
        const std::size_t from = starts[i] >= kContextBytes ? starts[i] - kContextBytes : 0;
        const std::size_t to = std::min(data.size(), m.end + kContextBytes);
        EXPECT_EQ(m.context_start, from);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded_context_bytes(scan)) +
                                  m.context_at,
                              m.context_length),
                  data.substr(from, to - from));
      }
    }
    EXPECT_EQ(next, found.size());
  }
  free_decoded_scan(scan);
  free_matcher(&finder);
}

// A budget on the kept occurrences of the first patterns: once spent, each
// of them keeps only its first; the patterns after them keep theirs; every
// occurrence is still counted.
TEST(decoded_scan, a_budget_leaves_each_budgeted_pattern_its_first_occurrence) {
  matcher finder{};
  std::string error;
  ASSERT_TRUE(make_word_matcher(&finder, &error)) << error;
  decoded_scan* scan = new_decoded_scan(finder, 50, &error);
  ASSERT_NE(scan, nullptr) << error;
  // "quartz" fills the budget before "ledgerledger" first occurs.
  const std::string data = std::string(20, 'x') + "quartz,quartz,quartz,quartz,quartz " +
                           "ledgerledger ledgerledger eee";
  begin_decoded_data(scan);
  limit_kept(scan, 3, 3);
  ASSERT_TRUE(scan_decoded_piece(scan, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), &error));
  end_decoded_data(scan);
  std::size_t kept[4] = {0, 0, 0, 0};
  for (const decoded_match& m : decoded_matches(scan)) kept[m.pattern] += 1;
  EXPECT_EQ(kept[0], 3u);  // the budget
  EXPECT_EQ(kept[2], 1u);  // past it, the first only
  EXPECT_EQ(decoded_count(scan, 0), 5u);
  EXPECT_EQ(decoded_count(scan, 2), 2u);
  EXPECT_EQ(kept[3], decoded_count(scan, 3));  // not budgeted
  // The next data starts without a budget.
  begin_decoded_data(scan);
  ASSERT_TRUE(scan_decoded_piece(scan, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), &error));
  end_decoded_data(scan);
  std::size_t quartz = 0;
  for (const decoded_match& m : decoded_matches(scan)) quartz += m.pattern == 0 ? 1 : 0;
  EXPECT_EQ(quartz, 5u);
  free_decoded_scan(scan);
  free_matcher(&finder);
}

}  // namespace
