/*
 * Gathers the keywords of a search into a keyword_set and turns them into the byte patterns to
 * look for. Keywords come one at a time or as the text of a list; both ways run the same checks
 * and skip a text that differs from one already held only in the case of ASCII letters. Finishing
 * then walks the texts in order and gives each one literal patterns or patterns of its spellings,
 * tied to it by its index in the texts. That index and the report's pointers hold only while the
 * texts stay put, so adding comes first and finishing last.
 */
#include "search/keywords.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/ascii.h"
#include "base/utf8.h"

namespace {


// The key under which two texts count as the same keyword: "Walrus" and "WALRUS" share one. Other
// bytes are left alone, so accented letters in different case stay apart here; drop_spelled_twice
// catches those when folding.
std::string folded(const unsigned char* text, std::size_t length) {
  std::string key(length, '\0');
  for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<char>(ascii_lower(text[i]));
  return key;
}

// `unit` must fit in 16 bits. 0x20AC is appended as the bytes AC 20.
void append_unit(std::string* out, std::uint32_t unit) {
  out->push_back(static_cast<char>(unit & 0xFF));
  out->push_back(static_cast<char>(unit >> 8));
}

// The keywords already in the set, folded, for telling duplicates.
std::unordered_set<std::string> folded_texts(const keyword_set& set) {
  std::unordered_set<std::string> keys;
  for (const std::string& text : set.texts)
    keys.insert(folded(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return keys;
}

keyword_problem check_keyword(const unsigned char* text, std::size_t length, bool need_utf8) {
  // Exactly kMaxKeywordLength bytes still pass, and so does a text of no bytes.
  if (length > kMaxKeywordLength) return keyword_problem::too_long;
  if (std::memchr(text, 0, length) != nullptr) return keyword_problem::nul_byte;
  if (need_utf8 && !is_utf8(text, length)) return keyword_problem::not_utf8;
  return keyword_problem::none;
}

}  // namespace

std::string utf16le_of(const unsigned char* text, std::size_t length) {
  std::string out;
  // Enough for any well-formed text: one byte of ASCII becomes two, and sequences of two, three
  // and four bytes become two, two and four.
  out.reserve(length * 2);
  std::size_t at = 0;
  while (at < length) {
    std::uint32_t code_point = 0;
    const std::size_t size = utf8_sequence(text + at, length - at, &code_point);
    // Without a size `at` could not move on and the loop would never end; the units made so far
    // are returned.
    if (size == 0) break;
    at += size;
    if (code_point < 0x10000) {
      append_unit(&out, code_point);
    } else {
      // Beyond 16 bits a code point takes a surrogate pair, ten bits in each half. U+1F600 leaves
      // 0xF600, which gives 0xD83D and 0xDE00, stored as 3D D8 00 DE.
      const std::uint32_t above = code_point - 0x10000;
      append_unit(&out, 0xD800 + (above >> 10));
      append_unit(&out, 0xDC00 + (above & 0x3FF));
    }
  }
  return out;
}

keyword_problem add_keyword(const unsigned char* text, std::size_t length, bool need_utf8,
                            keyword_set* set) {
  if (const keyword_problem problem = check_keyword(text, length, need_utf8);
      problem != keyword_problem::none)
    return problem;
  const std::string key = folded(text, length);
  // Lengths are compared first, since folding keeps the length and most texts then need not be
  // folded. A duplicate is no problem to the caller, and is recognised before the limit is tested,
  // so a full set still accepts it.
  for (const std::string& known : set->texts)
    if (known.size() == length &&
        folded(reinterpret_cast<const unsigned char*>(known.data()), known.size()) == key)
      return keyword_problem::none;
  if (set->texts.size() == kMaxKeywords) return keyword_problem::too_many;
  set->texts.emplace_back(reinterpret_cast<const char*>(text), length);
  return keyword_problem::none;
}

keyword_problem add_keyword_list(const unsigned char* text, std::size_t size, bool need_utf8,
                                 keyword_set* set, std::uint32_t* line,
                                 std::vector<std::uint32_t>* trimmed) {
  *line = 0;
  if (size >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF)))
    return keyword_problem::utf16_file;
  std::size_t at = 0;
  if (size >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) at = 3;
  // Built once for the whole list, so each line costs one lookup; going through add_keyword would
  // fold and compare the set again for every line.
  std::unordered_set<std::string> known = folded_texts(*set);
  std::uint32_t number = 0;
  bool any_keyword = false;
  while (at < size) {
    ++number;
    const void* newline = std::memchr(text + at, '\n', size - at);
    const std::size_t end =
        newline != nullptr
            ? static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - text)
            : size;
    // `end` stays at the newline whatever is trimmed below, because the step to the next line
    // starts from it.
    std::size_t length = end - at;
    if (length > 0 && text[at + length - 1] == '\r') --length;
    // Blanks around a keyword are taken off (a line of nothing else is no
    // keyword): "walrus " would otherwise find fewer than "walrus".
    std::size_t first = at;
    std::size_t last = at + length;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    // For "  cat " before "\r\n", `length` is 6, `first` 2 and `last` 5 (from the line's start),
    // which leaves three bytes at offset 2. A line of blanks alone ends with length 0 and is not
    // noted as trimmed.
    if (first != at || last != at + length) {
      if (last > first) trimmed->push_back(number);
      at = first;
      length = last - first;
    }
    if (length > 0) {
      // Set before the duplicate test: a list that only repeats keywords already in the set is not
      // an empty list.
      any_keyword = true;
      if (const keyword_problem problem = check_keyword(text + at, length, need_utf8);
          problem != keyword_problem::none) {
        *line = number;
        return problem;
      }
      if (known.insert(folded(text + at, length)).second) {
        if (set->texts.size() == kMaxKeywords) {
          *line = number;
          return keyword_problem::too_many;
        }
        set->texts.emplace_back(reinterpret_cast<const char*>(text + at), length);
      }
    }
    // Past the newline; on a last line without one, `end` is `size` and this ends the loop.
    at = end + 1;
  }
  return any_keyword ? keyword_problem::none : keyword_problem::none_given;
}

namespace {

// The encodings of a folded search, in the order their patterns take.
constexpr text_form kFormOrder[] = {
    text_form::utf8,         text_form::utf16le,      text_form::utf16be,
    text_form::windows_1252, text_form::windows_1250, text_form::windows_1251,
    text_form::windows_1253, text_form::iso_8859_1,   text_form::cp437,
    text_form::cp850,
};

void add_literal_forms(std::uint32_t index, const std::string& text, bool utf16,
                       keyword_set* set) {
  // The empty spelling has no segments, which is how is_spelled tells a literal pattern from a
  // folded one.
  set->patterns.push_back(search_pattern{index, text_form::ascii, text, {}});
  // A keyword of no bytes has no second form.
  if (utf16 && !text.empty())
    set->patterns.push_back(search_pattern{
        index, text_form::utf16le,
        utf16le_of(reinterpret_cast<const unsigned char*>(text.data()), text.size()), {}});
}

// Every encoding of `forms` that can write the keyword, each spelling once.
bool add_spelled_forms(std::uint32_t index, const std::string& text, form_set forms,
                       keyword_set* set, spelling_notes* notes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // This keyword's own patterns begin here, and only they are compared below.
  const std::size_t first = set->patterns.size();
  for (text_form form : kFormOrder) {
    if ((forms & form_bit(form)) == 0) continue;
    keyword_spelling spelling;
    switch (spell_keyword(bytes, text.size(), form, &spelling)) {
      case spelling_problem::none:
        break;
      case spelling_problem::unwritable:
        // Only this encoding is skipped, and the keyword is still tried in the others; the two
        // cases below end the whole build.
        notes->unwritable.emplace_back(index, form);
        continue;
      case spelling_problem::too_many:
        notes->too_many.push_back(index);
        return false;
      case spelling_problem::unicode_failed:
        notes->unicode_failed = true;
        return false;
    }
    bool known = false;
    for (std::size_t i = first; i < set->patterns.size() && !known; ++i)
      known = set->patterns[i].spelling == spelling;
    // A code page's spellings of ASCII alone are UTF-8's as well.
    if (is_single_byte_form(form) && (forms & form_bit(text_form::utf8)) != 0)
      known = known || std::all_of(spelling.bytes.begin(), spelling.bytes.end(),
                                   [](char c) { return (c & 0x80) == 0; });
    // Of forms with equal spellings, the one earliest in kFormOrder keeps the pattern.
    if (!known) set->patterns.push_back(search_pattern{index, form, {}, std::move(spelling)});
  }
  return true;
}

// About what a spelling takes in memory.
std::size_t footprint(const keyword_spelling& spelling) {
  constexpr std::size_t kVectorCost = 48;  // a vector's own fields and its allocation
  // Capacity, not size, is what has been allocated. The five are the bytes and the four lists of
  // ends.
  return sizeof(search_pattern) + spelling.bytes.capacity() + 5 * kVectorCost +
         sizeof(std::uint32_t) * (spelling.option_ends.capacity() + spelling.choice_ends.capacity() +
                                  spelling.run_ends.capacity() + spelling.segment_ends.capacity());
}

// Drops the keywords that are spellings of one before them.
void drop_spelled_twice(keyword_set* set) {
  std::unordered_set<std::u32string> keys;
  std::vector<std::string> kept;
  for (std::string& text : set->texts) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Empty and non-UTF-8 texts get no key, so they are kept without being compared.
    const std::u32string key =
        !text.empty() && is_utf8(bytes, text.size()) ? caseless_key(bytes, text.size())
                                                     : std::u32string();
    // (No key, where the Unicode library failed: the keyword is kept.)
    if (!key.empty() && !keys.insert(key).second) continue;
    kept.push_back(std::move(text));
  }
  set->texts = std::move(kept);
}

}  // namespace

bool finish_keyword_set(const keyword_plan& plan, keyword_set* set, spelling_notes* notes) {
  *notes = spelling_notes{};
  set->words.clear();
  set->patterns.clear();
  // Must come before the loop: it changes the places of the texts, and words and patterns record
  // those places.
  if (plan.fold) drop_spelled_twice(set);
  std::size_t spelling_bytes = 0;
  set->patterns.reserve(set->texts.size() * (plan.fold ? 2 : 1));
  for (std::uint32_t i = 0; i < set->texts.size(); ++i) {
    const std::string& text = set->texts[i];
    // Points into the string held by `texts`; adding a keyword later could move the strings and
    // leave this pointer dangling.
    set->words.push_back(keyword{reinterpret_cast<const unsigned char*>(text.c_str()),
                                 static_cast<std::uint32_t>(text.size()), i});
    const bool spellable =
        !text.empty() && is_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (!plan.fold || !spellable) {
      add_literal_forms(i, text, (plan.forms & form_bit(text_form::utf16le)) != 0, set);
      continue;
    }
    const std::size_t before = set->patterns.size();
    if (!add_spelled_forms(i, text, plan.forms, set, notes)) return false;
    for (std::size_t p = before; p < set->patterns.size(); ++p)
      spelling_bytes += footprint(set->patterns[p].spelling);
    // Tested after each keyword, so the total can pass the limit by one keyword's patterns before
    // the build stops. The count noted includes literal patterns too.
    if (spelling_bytes > plan.max_spelling_bytes) {
      notes->too_large = true;
      notes->patterns_made = set->patterns.size();
      return false;
    }
  }
  return true;
}

// The messages spell out the values of kMaxKeywordLength and kMaxKeywords, so they have to change
// along with those constants.
const char* keyword_problem_text(keyword_problem problem) {
  switch (problem) {
    case keyword_problem::none:
      return "no problem";
    case keyword_problem::too_long:
      return "keyword longer than 255 bytes";
    case keyword_problem::not_utf8:
      return "not UTF-8 text, which /UTF16 needs";
    case keyword_problem::nul_byte:
      return "a NUL byte in the keyword";
    case keyword_problem::utf16_file:
      return "saved as UTF-16 text; save the list as UTF-8";
    case keyword_problem::too_many:
      return "more than 100000 keywords";
    case keyword_problem::none_given:
      return "holds no keywords";
  }
  return "unknown problem";
}
