// Every spelling of a keyword in one encoding, as bytes: its letters in any
// case by Unicode case folding (full folding: "straße" and "STRASSE" are
// spellings of each other), each character composed or decomposed ("é" as
// one code point and as "e" and a combining accent).  Two texts are
// spellings of each other when their canonical caseless forms (decomposed,
// folded, decomposed again) are the same, character by character: a keyword
// matches whole characters, so "cafe" does not match the first four
// characters of "café".
//
// A spelling is a row of segments; a segment is one of several runs (the
// ways of tiling that stretch of the keyword with characters, "ss" against
// "ß"); a run is a row of choices, each any of a few byte strings (the
// characters of one place, in that encoding).  The Unicode library is used
// here only, when the search is prepared.
#ifndef PLATTERHUNT_SEARCH_SPELLINGS_H_
#define PLATTERHUNT_SEARCH_SPELLINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/find.h"

using byte_choice = std::vector<std::string>;

struct spelling_run {
  std::vector<byte_choice> choices;
  bool operator==(const spelling_run&) const = default;
};

struct spelling_segment {
  std::vector<spelling_run> runs;
  bool operator==(const spelling_segment&) const = default;
};

struct keyword_spelling {
  std::vector<spelling_segment> segments;
  std::uint32_t shortest;  // bytes
  std::uint32_t longest;
  bool operator==(const keyword_spelling&) const = default;
};

enum class spelling_problem {
  none,
  unwritable,     // no spelling of the keyword can be written in the encoding
  too_many,       // a stretch of the keyword has too many tilings to search
  unicode_failed, // the Unicode library could not do its part
};

// The spellings of UTF-8 `text` (well-formed, not empty) in `form` (utf8,
// utf16le, utf16be or a single-byte code page).
spelling_problem spell_keyword(const unsigned char* text, std::size_t length, text_form form,
                               keyword_spelling* out);

// The canonical caseless form of UTF-8 `text` (well-formed), as UTF-32: two
// keywords with the same one find the same text.
std::u32string caseless_key(const unsigned char* text, std::size_t length);

// The spelling as a Vectorscan expression of escaped bytes (no UTF-8 mode:
// the disk is bytes).
std::string spelling_expression(const keyword_spelling& spelling);

// Where the occurrence of the spelling that ends at `bytes + end` starts,
// the earliest start where there are several.  False when none ends there.
bool spelling_start(const keyword_spelling& spelling, const unsigned char* bytes, std::size_t end,
                    std::size_t* start);

#endif  // PLATTERHUNT_SEARCH_SPELLINGS_H_
