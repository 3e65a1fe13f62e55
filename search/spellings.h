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
// "ß"); a run is a row of choices, each any of a few options, byte strings
// (the characters of one place, in that encoding).  The Unicode library is used
// here only, when the search is prepared.
#ifndef PLATTERHUNT_SEARCH_SPELLINGS_H_
#define PLATTERHUNT_SEARCH_SPELLINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/find.h"

// Stored flat, for lists of many thousands: option i is the bytes
// bytes[option_ends[i - 1], option_ends[i]) (from 0 for the first); choice
// j holds options [choice_ends[j - 1], choice_ends[j]); run k holds choices
// [run_ends[k - 1], run_ends[k]); segment s holds runs [segment_ends[s - 1],
// segment_ends[s]).
struct keyword_spelling {
  std::string bytes;
  std::vector<std::uint32_t> option_ends;
  std::vector<std::uint32_t> choice_ends;
  std::vector<std::uint32_t> run_ends;
  std::vector<std::uint32_t> segment_ends;
  std::uint32_t shortest;  // bytes
  std::uint32_t longest;
  // The segments of its anchor (below): [anchor_first, anchor_end).
  std::uint32_t anchor_first;
  std::uint32_t anchor_end;
  bool operator==(const keyword_spelling&) const = default;
};

enum class spelling_problem {
  none,
  unwritable,     // no spelling of the keyword can be written in the encoding
  too_many,       // a stretch of the keyword has too many tilings to search, or
                  // no stretch few enough byte strings to look for first
  unicode_failed, // the Unicode library could not do its part
};

// The spellings of UTF-8 `text` (well-formed, not empty) in `form` (utf8,
// utf16le, utf16be or a single-byte code page).
spelling_problem spell_keyword(const unsigned char* text, std::size_t length, text_form form,
                               keyword_spelling* out);

// The canonical caseless form of UTF-8 `text` (well-formed), as UTF-32: two
// keywords with the same one find the same text.
std::u32string caseless_key(const unsigned char* text, std::size_t length);

// Where the search looks for a spelling first: a stretch of whole segments,
// segments [first_segment, end_segment), that every spelling holds as one of
// a few byte strings.  A literal engine finds those (ASCII letters in either
// case, so it may find a little more); the bytes around each are then
// matched against the rest of the spelling, exactly.
struct spelling_anchor {
  std::uint32_t first_segment;
  std::uint32_t end_segment;
  std::vector<std::string> literals;  // one per spelling of the stretch, up to ASCII case
};

// The anchor of a spelling, chosen when it is spelled: of the stretches of
// at most kMaxAnchorLiterals literals whose shortest literal has
// kAnchorBytes (or as many as any stretch has, leading NUL bytes not
// counted), the one of fewest literals; where no stretch is that narrow
// ("ssssssss", each "ss" also a sharp s), the one segment of fewest, up to
// kMaxFallbackLiterals.
constexpr std::size_t kMaxAnchorLiterals = 16;
constexpr std::size_t kMaxFallbackLiterals = 1024;
constexpr std::size_t kAnchorBytes = 4;
spelling_anchor anchor_of(const keyword_spelling& spelling);

// An occurrence of a spelling, as offsets into the bytes searched.
struct spelled_occurrence {
  std::size_t start;
  std::size_t end;
};

// The occurrences of the spelling in bytes[0, length) whose anchor ends at
// `anchor_end`: for each end, the earliest start.
void occurrences_at_anchor(const keyword_spelling& spelling, const spelling_anchor& anchor,
                           const unsigned char* bytes, std::size_t length, std::size_t anchor_end,
                           std::vector<spelled_occurrence>* found);

// Where the occurrence of the spelling that ends at `bytes + end` starts,
// the earliest start where there are several.  False when none ends there.
bool spelling_start(const keyword_spelling& spelling, const unsigned char* bytes, std::size_t end,
                    std::size_t* start);

#endif  // PLATTERHUNT_SEARCH_SPELLINGS_H_
