// Every spelling of a keyword, found by the matcher a folded keyword set
// gets: case by full Unicode folding, composed and decomposed characters,
// each encoding's own bytes, and where each occurrence starts and ends.
#include "search/spellings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "search/keyword_search.h"
#include "search/keywords.h"

namespace {

using span = std::pair<std::uint64_t, std::uint64_t>;  // start, end

// The occurrences of `keyword`, folded and spelled in `form` alone, in
// `text` padded on both sides.
std::vector<span> occurrences_in(const std::string& keyword, text_form form,
                                 const std::string& text) {
  // The calls build on each other: the keyword goes into the set, finishing the set makes its
  // spellings, and the matcher is made from the finished set. The plan names a single form, so a
  // hit cannot come from another encoding's bytes.
  keyword_set set;
  EXPECT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size(),
                        true, &set),
            keyword_problem::none);
  spelling_notes notes{};
  EXPECT_TRUE(finish_keyword_set(keyword_plan{true, form_bit(form)}, &set, &notes));
  matcher found{};
  std::string error;
  EXPECT_TRUE(make_keyword_matcher(set, false, &found, &error)) << error;
  // The padding keeps the text away from both ends of the buffer. The sink takes the 7 leading
  // bytes off again, so spans count from the text's own first byte. A match that wrongly began in
  // the padding would wrap round to a huge unsigned start and fail the comparison.
  const std::string padded = std::string(7, '.') + text + std::string(90, '.');
  std::vector<span> spans;
  matcher_scratch* scratch = found.new_scratch(found, &error);
  // The lambda captures nothing, so that it can serve as a plain callback; the vector to fill
  // reaches it through the context pointer.
  const match_sink keep{&spans, [](void* context, std::uint32_t, std::uint64_t start,
                                   std::uint64_t end) {
                          static_cast<std::vector<span>*>(context)->emplace_back(start - 7,
                                                                                 end - 7);
                        }};
  EXPECT_TRUE(found.scan(found, scratch, reinterpret_cast<const unsigned char*>(padded.data()),
                         padded.size(), 0, keep, &error));
  // The scratch came from this matcher and is given back through it, so it has to go before the
  // matcher is freed.
  found.free_scratch(scratch);
  free_matcher(&found);
  return spans;
}

// Writes the high byte of each unit first: U+03A3 becomes 03 A3. A character beyond the basic
// plane is two units here, and they are written in turn.
std::string utf16be(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

// Expected spans are byte offsets into the encoded text, not character counts, and the end is one
// past the last byte. The kelvin sign takes three bytes in UTF-8, so that sign followed by "ELVIN"
// is {0, 8}. An empty list means that nothing may be found.
struct spelling_case {
  const char* name;
  std::string keyword;
  text_form form;
  std::string text;
  std::vector<span> expected;
};

TEST(spellings, every_spelling_is_found_from_its_first_byte_to_its_last) {
  // Literals such as "\x9f" "e" are split because a hex escape would otherwise take in the
  // following letter as another digit. In the "ssssss" case the text's seven bytes fold to six
  // letters: two from "SS", two from the sharp s, one from the long s and one from the last "S".
  const spelling_case cases[] = {
      {"full folding: sharp s as two letters", "straße", text_form::utf8, "STRASSE",
       {{0, 7}}},
      {"and two letters as sharp s", "STRASSE", text_form::utf8, "stra\xc3\x9f" "e", {{0, 7}}},
      {"capital sharp s", "straße", text_form::utf8, "STRA\xe1\xba\x9e" "E", {{0, 8}}},
      {"long s", "strasse", text_form::utf8, "Stra\xc5\xbf\xc5\xbf" "e", {{0, 9}}},
      {"kelvin sign", "kelvin", text_form::utf8, "\xe2\x84\xaa" "ELVIN", {{0, 8}}},
      {"decomposed text, composed keyword", "Zoë", text_form::utf8, "ZOE\xcc\x88", {{0, 5}}},
      {"composed text, decomposed keyword", "Zoe\xcc\x88", text_form::utf8, "zo\xc3\xab",
       {{0, 4}}},
      {"greek, final sigma and tonos", "σοφός", text_form::utf8,
       "\xce\xa3\xce\x9f\xce\xa6\xce\x8c\xce\xa3", {{0, 10}}},
      {"greek in UTF-16BE", "σοφία", text_form::utf16be, utf16be(u"ΣΟΦΊΑ"), {{0, 10}}},
      {"greek decomposed in UTF-16BE", "σοφία", text_form::utf16be,
       utf16be(u"ΣΟΦΙ\u0301Α"), {{0, 12}}},
      {"cyrillic in Windows-1251", "Ольга", text_form::windows_1251, "\xce\xcb\xdc\xc3\xc0",
       {{0, 5}}},
      {"latin in CP850", "Müller", text_form::cp850, "M\x9aLLER", {{0, 6}}},
      {"CJK in UTF-16LE", "東京", text_form::utf16le, "\x71\x67\xac\x4e", {{0, 4}}},
      // Letters past the basic plane have capitals too.
      {"deseret", "\xf0\x90\x90\xa8\xf0\x90\x90\xaf", text_form::utf8,
       "\xf0\x90\x90\x80\xf0\x90\x90\x87", {{0, 8}}},
      // A Hangul syllable is its jamo composed.
      {"hangul syllable, keyword in jamo", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab",
       text_form::utf8, "\xed\x95\x9c", {{0, 3}}},
      {"overlapping occurrences", "aa", text_form::utf8, "AaA", {{0, 2}, {1, 3}}},
      // No stretch of six s has few spellings: the anchor is the whole.
      {"a keyword of one wide segment", "ssssss", text_form::utf8, "SS\xc3\x9f" "\xc5\xbfS",
       {{0, 7}}},
      {"an accent is not left out", "Müller", text_form::utf8, "MULLER", {}},
      {"nor made up", "Muller", text_form::utf8, "M\xc3\xbcller", {}},
  };
  for (const spelling_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occurrences_in(c.keyword, c.form, c.text), c.expected);
  }
}

TEST(spellings, a_keyword_an_encoding_cannot_write_and_one_of_too_many_tilings_are_said) {
  keyword_spelling spelling;
  const std::string greek = "σοφία";
  // Windows-1252 has no Greek letters, so the keyword has no bytes at all in that encoding.
  EXPECT_EQ(spell_keyword(reinterpret_cast<const unsigned char*>(greek.data()), greek.size(),
                          text_form::windows_1252, &spelling),
            spelling_problem::unwritable);
  // Each "ss" may be one sharp s: twenty of them tile in thousands of ways.
  const std::string esses(20, 's');
  EXPECT_EQ(spell_keyword(reinterpret_cast<const unsigned char*>(esses.data()), esses.size(),
                          text_form::utf8, &spelling),
            spelling_problem::too_many);
  // Counting just the choice between a single s and a pair, six letters tile in 13 ways and twenty
  // in 10946. The limit must fall between these two keywords, so a change to it can turn either
  // expectation.
  const std::string few(6, 's');
  EXPECT_EQ(spell_keyword(reinterpret_cast<const unsigned char*>(few.data()), few.size(),
                          text_form::utf8, &spelling),
            spelling_problem::none);
}

// Adding a repeated spelling is no error; it is simply absent from the finished set. The first one
// added supplies the text that stays, so "Müller" stands for its capital and decomposed forms,
// while "Muller" lacks the accent and remains a keyword of its own.
TEST(spellings, keywords_that_are_spellings_of_each_other_are_kept_once) {
  keyword_set set;
  for (const std::string word : {"Müller", "MÜLLER", "Mu\xcc\x88ller", "Muller"})
    ASSERT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), true,
                          &set),
              keyword_problem::none);
  spelling_notes notes{};
  ASSERT_TRUE(finish_keyword_set(keyword_plan{true, form_bit(text_form::utf8)}, &set, &notes));
  EXPECT_EQ(set.texts, (std::vector<std::string>{"Müller", "Muller"}));
}

TEST(spellings, a_list_whose_spellings_pass_the_memory_bound_is_refused) {
  keyword_set set;
  // The numbers make the fifty words distinct, so none is dropped as a spelling of another. In two
  // encodings they come to 50 * 2 = 100 patterns.
  for (int i = 0; i < 50; ++i) {
    const std::string word = "Müller-" + std::to_string(i);
    ASSERT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), true,
                          &set),
              keyword_problem::none);
  }
  spelling_notes notes{};
  keyword_plan plan{true, form_bit(text_form::utf8) | form_bit(text_form::utf16le)};
  plan.max_spelling_bytes = 20000;
  EXPECT_FALSE(finish_keyword_set(plan, &set, &notes));
  EXPECT_TRUE(notes.too_large);
  // The refusal comes partway: some patterns were made before the bound was passed, but fewer than
  // the full 100.
  EXPECT_GT(notes.patterns_made, 0u);
  EXPECT_LT(notes.patterns_made, 100u);
  // The same list within the bound.
  plan.max_spelling_bytes = kMaxSpellingBytes;
  // This finishes the very set that was just refused. A refusal therefore has to leave the
  // keywords in place and no stray patterns behind, or the count would not be exactly 100.
  EXPECT_TRUE(finish_keyword_set(plan, &set, &notes));
  EXPECT_EQ(set.patterns.size(), 100u);
}

}  // namespace
