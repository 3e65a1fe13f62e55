// The keywords of a string search and the byte patterns looked for on the
// disk: each keyword's text as given (its ASCII form) and, when asked for,
// its UTF-16LE form.  ASCII letters match in either case in both forms;
// every other byte only equals itself.
#ifndef PLATTERHUNT_SEARCH_KEYWORDS_H_
#define PLATTERHUNT_SEARCH_KEYWORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "search/find.h"

constexpr std::uint32_t kMaxKeywordLength = 255;  // bytes of a keyword's text
constexpr std::uint32_t kMaxKeywords = 100000;

// One byte pattern of the search.  Patterns are numbered by their place in
// keyword_set::patterns: by keyword in list order, the ASCII form first.
struct search_pattern {
  std::uint32_t keyword_index;
  text_form form;
  std::string bytes;
};

struct keyword_set {
  std::vector<std::string> texts;  // the keywords in list order, each once
  std::vector<keyword> words;      // the same, as the report sees them
  std::vector<search_pattern> patterns;
};

enum class keyword_problem {
  none,
  too_long,    // a keyword of more than kMaxKeywordLength bytes
  not_utf8,    // not UTF-8 text, which the UTF-16LE form needs
  nul_byte,    // a keyword with a NUL byte in it
  utf16_file,  // a list saved as UTF-16 (begins with its byte-order mark)
  too_many,    // more than kMaxKeywords keywords
  none_given,  // a list without a single keyword
};

// Adds one keyword, unless the same text (ASCII letters in either case) is
// there already.  `need_utf8`: the text must be UTF-8, for its UTF-16LE form.
keyword_problem add_keyword(const unsigned char* text, std::size_t length, bool need_utf8,
                            keyword_set* set);

// Adds the keywords of a list: one per line, lines ending in "\n" or
// "\r\n", blanks (spaces and tabs) at the start and end of a line taken
// off, lines of nothing else skipped, a UTF-8 byte-order mark at the start
// ignored.  `trimmed` receives the 1-based numbers of the lines whose
// keyword lost blanks.  On a problem, `*line` is the 1-based line it is on
// (0 for the list as a whole) and the set holds the keywords before it.
keyword_problem add_keyword_list(const unsigned char* text, std::size_t size, bool need_utf8,
                                 keyword_set* set, std::uint32_t* line,
                                 std::vector<std::uint32_t>* trimmed);

// Builds the patterns of the set: every keyword's ASCII form, then its
// UTF-16LE form when `utf16` (the set's keywords must be UTF-8 then), and
// points the report's keywords at the texts.  Call once, after the last add.
void finish_keyword_set(bool utf16, keyword_set* set);

// The UTF-16LE code units of UTF-8 `text` (well-formed), low byte first.
std::string utf16le_of(const unsigned char* text, std::size_t length);

// The words for a problem, for a message: "keyword longer than 255 bytes".
const char* keyword_problem_text(keyword_problem problem);

#endif  // PLATTERHUNT_SEARCH_KEYWORDS_H_
