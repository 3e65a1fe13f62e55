// Keyword lists as files hold them, and the byte patterns made of them.
#include "search/keywords.h"
#include "support/keyword_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds whole keyword lists and single keywords to the keyword code and compares what is kept or
// refused with hand-written tables. The list tests go through one helper, which fills a fresh set
// for each call and hands back the problem, its line, the kept texts and the trimmed lines, so no
// case sees another's keywords. The UTF-8 and UTF-16LE tests call the converters directly on raw
// bytes. The last test builds a set by hand, finishes it, and only then reads the words and
// patterns made from it.
struct list_result {
  keyword_problem problem;
  std::uint32_t line;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> trimmed;  // lines whose keyword lost blanks
};

// The words of before go into the same set ahead of the list, so a list line equal to one of them
// counts as a duplicate. Their own results are not checked here; a refused one would show only as
// a text missing from the result.
list_result parse_list(const std::string& text, bool need_utf8,
                       const std::vector<std::string>& before = {}) {
  keyword_set set;
  for (const std::string& word : before)
    add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), need_utf8, &set);
  // Value-initialised, so line is 0 unless the call sets it; the cases without a faulty line
  // compare against that 0.
  list_result result{};
  result.problem = add_keyword_list(reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), need_utf8, &set, &result.line, &result.trimmed);
  result.texts = set.texts;
  return result;
}

TEST(keyword_list, lines_become_keywords) {
  struct list_case {
    const char* name;
    std::string text;
    std::vector<std::string> before;  // given on the command line first
    std::vector<std::string> texts;
  };
  // Of duplicates the first spelling stays: Invoice, INVOICE and invoice leave only Invoice. Case
  // is folded for ASCII letters alone, so the two words with C9 and E9 swapped both stay, though
  // Latin-1 pairs those bytes as one letter.
  const std::vector<list_case> cases = {
      {"newlines", "invoice\nsalary\n", {}, {"invoice", "salary"}},
      {"no newline at the end", "invoice\nsalary", {}, {"invoice", "salary"}},
      {"CR LF", "invoice\r\nsalary\r\n", {}, {"invoice", "salary"}},
      {"empty lines skipped", "\n\ninvoice\n\r\n\nsalary\n\n", {}, {"invoice", "salary"}},
      // Blanks around a keyword are taken off (the run warns, naming the
      // lines); blanks inside it stay.
      {"blanks around a keyword", " invoice \n\tsalary slip\t\r\n", {}, {"invoice", "salary slip"}},
      {"a line of blanks is no keyword", "invoice\n  \t \nsalary\n", {}, {"invoice", "salary"}},
      {"a byte-order mark at the start", "\xEF\xBB\xBFinvoice\n", {}, {"invoice"}},
      {"duplicates in any case, once",
       "Invoice\nINVOICE\nmemo\ninvoice\n",
       {},
       {"Invoice", "memo"}},
      {"the command line's string first", "memo\nMEMO\nsalary\n", {"Memo"}, {"Memo", "salary"}},
      {"bytes above 0x7F", "\xC9t\xE9\n\xE9t\xC9\n", {}, {"\xC9t\xE9", "\xE9t\xC9"}},
      {"255 bytes", std::string(255, 'k') + "\n", {}, {std::string(255, 'k')}},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    const list_result result = parse_list(c.text, false, c.before);
    EXPECT_EQ(result.problem, keyword_problem::none);
    EXPECT_EQ(result.texts, c.texts);
  }
  EXPECT_EQ(parse_list(" invoice \nmemo\n\tsalary slip\t\r\n  \n", false).trimmed,
            (std::vector<std::uint32_t>{1, 3}));
}

TEST(keyword_list, problems_name_their_line) {
  struct problem_case {
    const char* name;
    std::string text;
    bool need_utf8;
    keyword_problem problem;
    std::uint32_t line;
  };
  const std::vector<problem_case> cases = {
      {"nothing at all", "", false, keyword_problem::none_given, 0},
      {"only empty lines", "\n\r\n\n", false, keyword_problem::none_given, 0},
      {"256 bytes", "ok\n" + std::string(256, 'k') + "\n", false, keyword_problem::too_long, 2},
      {"not UTF-8 where UTF-16 is wanted", "ok\n\nca\xE9\n", true, keyword_problem::not_utf8, 3},
      {"Latin-1 is fine without UTF-16", "ca\xE9\n", false, keyword_problem::none, 0},
      {"a NUL byte", std::string("ok\nin\0voice\n", 12), false, keyword_problem::nul_byte, 2},
      {"a list saved as UTF-16", std::string("\xFF\xFEi\0n\0", 6), false,
       keyword_problem::utf16_file, 0},
  };
  for (const problem_case& c : cases) {
    SCOPED_TRACE(c.name);
    const list_result result = parse_list(c.text, c.need_utf8);
    EXPECT_EQ(result.problem, c.problem);
    EXPECT_EQ(result.line, c.line);
  }
}

TEST(keyword_list, at_most_100000_keywords) {
  std::string text;
  // Keywords k0 to k99999, one to a line, fill the limit exactly.
  for (int i = 0; i < 100000; ++i) text += "k" + std::to_string(i) + "\n";
  // A duplicate after the last one is no keyword more.
  text += "K99999\n";
  list_result result = parse_list(text, false);
  EXPECT_EQ(result.problem, keyword_problem::none);
  EXPECT_EQ(result.texts.size(), 100000u);
  text += "one more\n";
  result = parse_list(text, false);
  EXPECT_EQ(result.problem, keyword_problem::too_many);
  EXPECT_EQ(result.line, 100002u);
}

TEST(utf8, well_formed_or_not) {
  struct utf8_case {
    std::string text;
    bool well_formed;
  };
  for (const utf8_case& c : std::vector<utf8_case>{
           {"plain", true},
           {"caf\xC3\xA9", true},
           {"\xE2\x82\xAC", true},       // U+20AC
           {"\xF0\x9F\x93\x84", true},   // U+1F4C4
           {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
           {"\xC0\xAF", false},          // overlong '/'
           {"\xE0\x80\xAF", false},      // overlong
           {"\xED\xA0\x80", false},      // a surrogate
           {"\xF4\x90\x80\x80", false},  // above U+10FFFF
           {"\xC3", false},              // cut short
           {"\xA9", false},              // a continuation byte alone
           {"caf\xE9", false},           // Latin-1
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_utf8(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()),
              c.well_formed);
  }
}

TEST(utf16le, code_units_low_byte_first) {
  struct utf16_case {
    std::string utf8;
    std::string utf16le;
  };
  // U+1F4C4 needs a surrogate pair: less 0x10000 it is 0xF4C4, whose upper bits 0x3D give D83D and
  // lower ten bits 0xC4 give DCC4, stored as 3D D8 C4 DC.
  for (const utf16_case& c : std::vector<utf16_case>{
           {"Ab", std::string("A\0b\0", 4)},
           {"caf\xC3\xA9", std::string("c\0a\0f\0\xE9\0", 8)},
           {"\xE2\x82\xAC", std::string("\xAC\x20", 2)},
           {"\xF0\x9F\x93\x84", std::string("\x3D\xD8\xC4\xDC", 4)},
       }) {
    EXPECT_EQ(utf16le_of(reinterpret_cast<const unsigned char*>(c.utf8.data()), c.utf8.size()),
              c.utf16le);
  }
}

TEST(keyword_set, patterns_in_report_order) {
  keyword_set set;
  // An empty keyword is accepted when added directly, while an empty line in a list is skipped.
  for (const std::string word : {"", "memo", "caf\xC3\xA9"})
    ASSERT_EQ(
        add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), true, &set),
        keyword_problem::none);
  finish_literal_keywords(true, &set);
  ASSERT_EQ(set.words.size(), 3u);
  // The empty keyword has no UTF-16LE form; every other keyword's ASCII form
  // comes before its UTF-16LE form.
  ASSERT_EQ(set.patterns.size(), 5u);
  EXPECT_EQ(set.patterns[0].keyword_index, 0u);
  EXPECT_EQ(set.patterns[1].keyword_index, 1u);
  EXPECT_EQ(set.patterns[1].form, text_form::ascii);
  EXPECT_EQ(set.patterns[2].form, text_form::utf16le);
  EXPECT_EQ(set.patterns[2].bytes, std::string("m\0e\0m\0o\0", 8));
  // One pattern for the empty keyword and two for each of the others make five, so index 4 is the
  // UTF-16LE form of the last keyword.
  EXPECT_EQ(set.patterns[4].keyword_index, 2u);
  // Compared as a C string, so the word's text must also end in a NUL right after its bytes.
  EXPECT_STREQ(reinterpret_cast<const char*>(set.words[2].text), "caf\xC3\xA9");
}

}  // namespace
