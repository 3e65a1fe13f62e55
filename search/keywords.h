// The keywords of a string search and the byte patterns looked for on the
// disk.  A single keyword searched under the first rule is its bytes as
// given, ASCII letters in either case and every other byte only itself.
// Keywords of a list, or searched in more than one encoding, are folded:
// each is every spelling of its text (spellings.h) in every encoding
// chosen.
#ifndef PLATTERHUNT_SEARCH_KEYWORDS_H_
#define PLATTERHUNT_SEARCH_KEYWORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "search/encodings.h"
#include "search/find.h"
#include "search/spellings.h"

constexpr std::uint32_t kMaxKeywordLength = 255;  // bytes of a keyword's text
constexpr std::uint32_t kMaxKeywords = 100000;

// One byte pattern of the search.  Patterns are numbered by their place in
// keyword_set::patterns: by keyword in list order, then by form (UTF-8 first).
struct search_pattern {
  std::uint32_t keyword_index;
  text_form form;
  std::string bytes;          // literal forms: ASCII letters in either case
  keyword_spelling spelling;  // folded forms (it has segments)
};

inline bool is_spelled(const search_pattern& pattern) {
  return !pattern.spelling.segment_ends.empty();
}

// Memory the spellings of a list may take, at most: a list that would take
// more is refused before the disk is opened.
constexpr std::size_t kMaxSpellingBytes = std::size_t{256} << 20;

// How the keywords are searched.
struct keyword_plan {
  bool fold;        // every spelling (spellings.h), not the bytes as given
  form_set forms;   // the encodings, when folding
  std::size_t max_spelling_bytes = kMaxSpellingBytes;
};

// What the spellings came to, for the messages before the search.
struct spelling_notes {
  // Keywords (by index) that no spelling of can be written in an encoding:
  // not searched in it.
  std::vector<std::pair<std::uint32_t, text_form>> unwritable;
  // Keywords with a stretch of too many ways of spelling it: refused.
  std::vector<std::uint32_t> too_many;
  // The spellings would take more than the plan allows: refused, and the
  // patterns so far are counted here.
  bool too_large;
  std::size_t patterns_made;
  bool unicode_failed;  // the Unicode library failed (out of memory)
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

// Builds the patterns of the set, and points the report's keywords at the
// texts.  Without folding: every keyword's bytes as given (ASCII form), then
// its UTF-16LE code units when `forms` holds UTF-16LE (the keywords must be
// UTF-8 then).  Folding: keywords that are spellings of one before them are
// dropped; each UTF-8 keyword gets a pattern per encoding of `forms` that
// can write it (one that spells the same bytes as a form before it is left
// out), and a keyword that is not UTF-8 its bytes as given.  False when a
// keyword is refused (`notes` says which).  Call once, after the last add.
bool finish_keyword_set(const keyword_plan& plan, keyword_set* set, spelling_notes* notes);

// The UTF-16LE code units of UTF-8 `text` (well-formed), low byte first.
std::string utf16le_of(const unsigned char* text, std::size_t length);

// The words for a problem, for a message: "keyword longer than 255 bytes".
const char* keyword_problem_text(keyword_problem problem);

#endif  // PLATTERHUNT_SEARCH_KEYWORDS_H_
