#include "search/spellings.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucpmap.h>
#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "search/encodings.h"

namespace {

// Ways of tiling one stretch of a keyword, at most: "ssssssss" has 34 (each
// "ss" may be "ß"), a name has a handful.
constexpr std::size_t kMaxTilings = 256;

using icu_step = int32_t (*)(const UChar* source, int32_t length, UChar* out, int32_t capacity,
                             UErrorCode* status);

int32_t decompose(const UChar* source, int32_t length, UChar* out, int32_t capacity,
                  UErrorCode* status) {
  const UNormalizer2* nfd = unorm2_getNFDInstance(status);
  if (U_FAILURE(*status)) return 0;
  return unorm2_normalize(nfd, source, length, out, capacity, status);
}

int32_t fold(const UChar* source, int32_t length, UChar* out, int32_t capacity,
             UErrorCode* status) {
  return u_strFoldCase(out, capacity, source, length, U_FOLD_CASE_DEFAULT, status);
}

// One step of the Unicode library over `text`, in place.  False when it fails.
bool apply(icu_step step, std::u16string* text) {
  std::u16string out(text->size() * 4 + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = step(reinterpret_cast<const UChar*>(text->data()),
                                static_cast<int32_t>(text->size()),
                                reinterpret_cast<UChar*>(out.data()),
                                static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(length));
    *text = std::move(out);
    return true;
  }
  return false;
}

std::u32string code_points_of(const std::u16string& text) {
  std::u32string out;
  const UChar* units = reinterpret_cast<const UChar*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U16_NEXT(units, at, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Decomposed, folded, decomposed again: the canonical caseless form.
bool key_of(std::u16string text, std::u32string* key) {
  if (!apply(decompose, &text) || !apply(fold, &text) || !apply(decompose, &text)) return false;
  *key = code_points_of(text);
  return true;
}

std::u16string utf16_of(UChar32 c) {
  std::u16string out;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
  return out;
}

// For every canonical caseless form that some single character has other
// than itself ("ss" for "ß", "e" and U+0301 for "É", "k" for U+212A KELVIN
// SIGN), the characters that have it.
using fold_sources = std::map<std::u32string, std::vector<char32_t>>;

struct fold_index {
  fold_sources sources;
  // The same by the first character of the form, shortest form first, so
  // that the forms that start at a place of a key are found without
  // cutting the key into pieces.
  std::unordered_map<char32_t, std::vector<const fold_sources::value_type*>> by_first;
  std::unordered_set<char32_t> changed;  // characters whose form is not themselves
  bool ok = true;
};

// The only characters whose canonical caseless form may differ from
// themselves: those that change when case-folded and those with a
// canonical decomposition (quick check for NFD not "yes"), some 14,000, as
// ranges.  Null when the Unicode library cannot give them.  Asking for the
// two properties of each of the 1.1 million code points in turn took 80 ms,
// more than the rest of a short search.
USet* characters_that_may_fold() {
  UErrorCode status = U_ZERO_ERROR;
  USet* found = uset_openEmpty();
  const USet* folding = u_getBinaryPropertySet(UCHAR_CHANGES_WHEN_CASEFOLDED, &status);
  const UCPMap* decomposition = u_getIntPropertyMap(UCHAR_NFD_QUICK_CHECK, &status);
  if (U_FAILURE(status)) {
    uset_close(found);
    return nullptr;
  }
  uset_addAll(found, folding);
  std::uint32_t value = 0;
  for (UChar32 start = 0, end; (end = ucpmap_getRange(decomposition, start, UCPMAP_RANGE_NORMAL,
                                                      0, nullptr, nullptr, &value)) >= 0;
       start = end + 1)
    if (value != UNORM_YES) uset_addRange(found, start, end);
  return found;
}

// Adds character `c` to the index; false when its form cannot be had.
bool index_character(UChar32 c, fold_index* index) {
  std::u32string key;
  if (!key_of(utf16_of(c), &key)) return false;
  if (key.size() == 1 && key[0] == static_cast<char32_t>(c)) return true;
  index->sources[key].push_back(static_cast<char32_t>(c));
  index->changed.insert(static_cast<char32_t>(c));
  return true;
}

const fold_index& the_fold_index() {
  // Never destroyed: taking its 14,000 forms apart at exit cost a list's
  // run more than a millisecond.
  static fold_index& index = *new fold_index;
  static std::once_flag built;
  std::call_once(built, [] {
    USet* candidates = characters_that_may_fold();
    if (candidates == nullptr) {
      index.ok = false;
      return;
    }
    // In code point order, as each form's characters are kept.
    const int32_t ranges = uset_getRangeCount(candidates);
    for (int32_t i = 0; i < ranges && index.ok; ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UChar32 start = 0, end = -1;
      uset_getItem(candidates, i, &start, &end, nullptr, 0, &status);
      index.ok = U_SUCCESS(status);
      for (UChar32 c = start; c <= end && index.ok; ++c)
        if (!U_IS_SURROGATE(c)) index.ok = index_character(c, &index);
    }
    uset_close(candidates);
    if (!index.ok) return;
    for (const fold_sources::value_type& source : index.sources)
      index.by_first[source.first[0]].push_back(&source);
    for (auto& [first, forms] : index.by_first)
      std::stable_sort(forms.begin(), forms.end(), [](const auto* a, const auto* b) {
        return a->first.size() < b->first.size();
      });
  });
  return index;
}

// The characters that may stand for key[from, to): an edge of the tiling.
struct key_edge {
  std::size_t from;
  std::size_t to;
  std::vector<char32_t> characters;
};

std::vector<key_edge> edges_of(const std::u32string& key, const fold_index& index) {
  static const std::vector<const fold_sources::value_type*> kNone;
  std::vector<key_edge> edges;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto found = index.by_first.find(key[i]);
    const auto& forms = found != index.by_first.end() ? found->second : kNone;
    // The key's own character, when it is its own form, and the characters
    // whose form it is.
    key_edge single{i, i + 1, {}};
    if (index.changed.count(key[i]) == 0) single.characters.push_back(key[i]);
    std::size_t next = 0;
    for (; next < forms.size() && forms[next]->first.size() == 1; ++next)
      single.characters.insert(single.characters.end(), forms[next]->second.begin(),
                               forms[next]->second.end());
    if (!single.characters.empty()) edges.push_back(std::move(single));
    // Then the characters whose longer forms start here, shortest first.
    for (; next < forms.size(); ++next) {
      const std::u32string& form = forms[next]->first;
      if (key.size() - i >= form.size() && key.compare(i, form.size(), form) == 0)
        edges.push_back(key_edge{i, i + form.size(), forms[next]->second});
    }
  }
  return edges;
}

// The byte of each character a single-byte code page holds, read from the
// code page's own table: only a byte that reads back as the character
// counts (no best-fit stand-ins).
struct code_page_table {
  std::unordered_map<char32_t, unsigned char> byte_of;
  bool ok = false;
};

const code_page_table& table_for(text_form form) {
  static code_page_table tables[kTextFormCount];
  static std::once_flag built[kTextFormCount];
  const int at = static_cast<int>(form);
  std::call_once(built[at], [form, at] {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(code_page_converter_name(form), &status);
    if (U_FAILURE(status)) return;
    code_page_table& table = tables[at];
    for (int byte = 0; byte < 256; ++byte) {
      const char in = static_cast<char>(byte);
      UChar out[4];
      status = U_ZERO_ERROR;
      ucnv_resetToUnicode(converter);
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      const int32_t length = ucnv_toUChars(converter, out, 4, &in, 1, &status);
      if (U_FAILURE(status) || length != 1 || out[0] == 0xFFFD || U16_IS_SURROGATE(out[0]))
        continue;
      // A character two bytes stand for keeps the first.
      table.byte_of.emplace(static_cast<char32_t>(out[0]), static_cast<unsigned char>(byte));
    }
    ucnv_close(converter);
    table.ok = true;
  });
  return tables[at];
}

// The bytes of one character in `form`; false when the form cannot hold it.
bool encode(char32_t c, text_form form, std::string* out) {
  out->clear();
  const std::u16string units = utf16_of(static_cast<UChar32>(c));
  switch (form) {
    case text_form::utf8: {
      char bytes[4];
      int32_t length = 0;
      UBool failed = false;
      U8_APPEND(bytes, length, 4, static_cast<UChar32>(c), failed);
      if (failed) return false;
      out->assign(bytes, static_cast<std::size_t>(length));
      return true;
    }
    case text_form::utf16le:
    case text_form::utf16be:
      for (char16_t unit : units) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        if (form == text_form::utf16le) {
          out->push_back(low);
          out->push_back(high);
        } else {
          out->push_back(high);
          out->push_back(low);
        }
      }
      return true;
    default:
      break;
  }
  const code_page_table& table = table_for(form);
  const auto found = table.byte_of.find(c);
  if (!table.ok || found == table.byte_of.end()) return false;
  out->assign(1, static_cast<char>(found->second));
  return true;
}

// Every way of tiling key[from, to) with edges, each as its edges in order.
bool tilings_of(const std::vector<key_edge>& edges, std::size_t from, std::size_t to,
                std::vector<const key_edge*>* path,
                std::vector<std::vector<const key_edge*>>* tilings) {
  if (from == to) {
    if (tilings->size() == kMaxTilings) return false;
    tilings->push_back(*path);
    return true;
  }
  for (const key_edge& edge : edges) {
    if (edge.from != from || edge.to > to) continue;
    path->push_back(&edge);
    const bool ok = tilings_of(edges, edge.to, to, path, tilings);
    path->pop_back();
    if (!ok) return false;
  }
  return true;
}

// A stretch of a spelling's flat lists: [begin, end).
struct stretch {
  std::uint32_t begin;
  std::uint32_t end;
};

stretch of(const std::vector<std::uint32_t>& ends, std::size_t i) {
  return stretch{i == 0 ? 0 : ends[i - 1], ends[i]};
}

stretch runs_of(const keyword_spelling& spelling, std::size_t segment) {
  return of(spelling.segment_ends, segment);
}

stretch choices_of(const keyword_spelling& spelling, std::size_t run) {
  return of(spelling.run_ends, run);
}

stretch options_of(const keyword_spelling& spelling, std::size_t choice) {
  return of(spelling.choice_ends, choice);
}

std::string_view option_bytes(const keyword_spelling& spelling, std::size_t option) {
  const stretch at = of(spelling.option_ends, option);
  return std::string_view(spelling.bytes).substr(at.begin, at.end - at.begin);
}

// Adds the run of one tiling in `form` to the segment being built; false,
// adding nothing, when a place of it has no character the form can hold.
bool add_run(const std::vector<const key_edge*>& tiling, text_form form, keyword_spelling* out) {
  const std::size_t bytes_before = out->bytes.size();
  const std::size_t options_before = out->option_ends.size();
  const std::size_t choices_before = out->choice_ends.size();
  std::string bytes;
  for (const key_edge* edge : tiling) {
    std::set<std::string> choice;
    for (char32_t c : edge->characters)
      if (encode(c, form, &bytes)) choice.insert(bytes);
    if (choice.empty()) {
      out->bytes.resize(bytes_before);
      out->option_ends.resize(options_before);
      out->choice_ends.resize(choices_before);
      return false;
    }
    for (const std::string& option : choice) {
      out->bytes += option;
      out->option_ends.push_back(static_cast<std::uint32_t>(out->bytes.size()));
    }
    out->choice_ends.push_back(static_cast<std::uint32_t>(out->option_ends.size()));
  }
  out->run_ends.push_back(static_cast<std::uint32_t>(out->choice_ends.size()));
  return true;
}

void measure(keyword_spelling* spelling) {
  spelling->shortest = 0;
  spelling->longest = 0;
  for (std::size_t segment = 0; segment < spelling->segment_ends.size(); ++segment) {
    std::size_t shortest = SIZE_MAX;
    std::size_t longest = 0;
    const stretch runs = runs_of(*spelling, segment);
    for (std::size_t run = runs.begin; run < runs.end; ++run) {
      std::size_t low = 0;
      std::size_t high = 0;
      const stretch choices = choices_of(*spelling, run);
      for (std::size_t choice = choices.begin; choice < choices.end; ++choice) {
        std::size_t choice_low = SIZE_MAX;
        std::size_t choice_high = 0;
        const stretch options = options_of(*spelling, choice);
        for (std::size_t option = options.begin; option < options.end; ++option) {
          choice_low = std::min(choice_low, option_bytes(*spelling, option).size());
          choice_high = std::max(choice_high, option_bytes(*spelling, option).size());
        }
        low += choice_low;
        high += choice_high;
      }
      shortest = std::min(shortest, low);
      longest = std::max(longest, high);
    }
    spelling->shortest += static_cast<std::uint32_t>(shortest);
    spelling->longest += static_cast<std::uint32_t>(longest);
  }
}

void keep_unique(std::vector<std::size_t>* positions) {
  std::sort(positions->begin(), positions->end());
  positions->erase(std::unique(positions->begin(), positions->end()), positions->end());
}

bool choose_anchor(keyword_spelling* spelling);

}  // namespace

std::u32string caseless_key(const unsigned char* text, std::size_t length) {
  std::u16string units(length + 1, u'\0');
  int32_t unit_count = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                &unit_count, reinterpret_cast<const char*>(text), static_cast<int32_t>(length),
                &status);
  if (U_FAILURE(status)) return {};
  units.resize(static_cast<std::size_t>(unit_count));
  std::u32string key;
  if (!key_of(units, &key)) return {};
  return key;
}

spelling_problem spell_keyword(const unsigned char* text, std::size_t length, text_form form,
                               keyword_spelling* out) {
  *out = keyword_spelling{};
  const fold_index& index = the_fold_index();
  const std::u32string key = caseless_key(text, length);
  if (!index.ok || key.empty()) return spelling_problem::unicode_failed;
  const std::vector<key_edge> edges = edges_of(key, index);
  // A place no edge runs across is where one segment ends and the next begins.
  std::vector<bool> crossed(key.size() + 1, false);
  for (const key_edge& edge : edges)
    for (std::size_t p = edge.from + 1; p < edge.to; ++p) crossed[p] = true;
  std::size_t from = 0;
  for (std::size_t to = 1; to <= key.size(); ++to) {
    if (to < key.size() && crossed[to]) continue;
    std::vector<std::vector<const key_edge*>> tilings;
    std::vector<const key_edge*> path;
    if (!tilings_of(edges, from, to, &path, &tilings)) return spelling_problem::too_many;
    const std::size_t runs_before = out->run_ends.size();
    for (const auto& tiling : tilings) add_run(tiling, form, out);
    if (out->run_ends.size() == runs_before) return spelling_problem::unwritable;
    out->segment_ends.push_back(static_cast<std::uint32_t>(out->run_ends.size()));
    from = to;
  }
  measure(out);
  if (!choose_anchor(out)) return spelling_problem::too_many;
  return spelling_problem::none;
}

namespace {

// The positions the segments [first, end) can start at, when they end at
// one of `positions`.
std::vector<std::size_t> match_backward(const keyword_spelling& spelling, std::size_t first,
                                        std::size_t end, std::vector<std::size_t> positions,
                                        const unsigned char* bytes) {
  for (std::size_t s = end; s > first && !positions.empty(); --s) {
    std::vector<std::size_t> before_segment;
    const stretch runs = runs_of(spelling, s - 1);
    for (std::size_t run = runs.begin; run < runs.end; ++run) {
      std::vector<std::size_t> current = positions;
      const stretch choices = choices_of(spelling, run);
      for (std::size_t choice = choices.end; choice > choices.begin && !current.empty();
           --choice) {
        std::vector<std::size_t> earlier;
        const stretch options = options_of(spelling, choice - 1);
        for (std::size_t p : current)
          for (std::size_t o = options.begin; o < options.end; ++o) {
            const std::string_view option = option_bytes(spelling, o);
            if (option.size() <= p &&
                std::memcmp(bytes + p - option.size(), option.data(), option.size()) == 0)
              earlier.push_back(p - option.size());
          }
        keep_unique(&earlier);
        current = std::move(earlier);
      }
      before_segment.insert(before_segment.end(), current.begin(), current.end());
    }
    keep_unique(&before_segment);
    positions = std::move(before_segment);
  }
  return positions;
}

// The positions the segments [first, end) can end at, when they start at
// one of `positions`, within bytes[0, length).
std::vector<std::size_t> match_forward(const keyword_spelling& spelling, std::size_t first,
                                       std::size_t end, std::vector<std::size_t> positions,
                                       const unsigned char* bytes, std::size_t length) {
  for (std::size_t s = first; s < end && !positions.empty(); ++s) {
    std::vector<std::size_t> after_segment;
    const stretch runs = runs_of(spelling, s);
    for (std::size_t run = runs.begin; run < runs.end; ++run) {
      std::vector<std::size_t> current = positions;
      const stretch choices = choices_of(spelling, run);
      for (std::size_t choice = choices.begin; choice < choices.end && !current.empty();
           ++choice) {
        std::vector<std::size_t> later;
        const stretch options = options_of(spelling, choice);
        for (std::size_t p : current)
          for (std::size_t o = options.begin; o < options.end; ++o) {
            const std::string_view option = option_bytes(spelling, o);
            if (option.size() <= length - p &&
                std::memcmp(bytes + p, option.data(), option.size()) == 0)
              later.push_back(p + option.size());
          }
        keep_unique(&later);
        current = std::move(later);
      }
      after_segment.insert(after_segment.end(), current.begin(), current.end());
    }
    keep_unique(&after_segment);
    positions = std::move(after_segment);
  }
  return positions;
}

std::string lower_ascii(std::string bytes) {
  for (char& c : bytes)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return bytes;
}

// Every byte string the segment can be, one per ASCII-case class; false
// when there are more than `cap`.
bool strings_of_segment(const keyword_spelling& spelling, std::size_t segment, std::size_t cap,
                        std::vector<std::string>* out) {
  std::map<std::string, std::string> by_key;
  const stretch runs = runs_of(spelling, segment);
  for (std::size_t run = runs.begin; run < runs.end; ++run) {
    std::vector<std::string> partial{""};
    const stretch choices = choices_of(spelling, run);
    for (std::size_t choice = choices.begin; choice < choices.end; ++choice) {
      std::vector<std::string> longer;
      std::set<std::string> keys;
      const stretch options = options_of(spelling, choice);
      for (const std::string& head : partial)
        for (std::size_t o = options.begin; o < options.end; ++o) {
          const std::string joined = head + std::string(option_bytes(spelling, o));
          if (keys.insert(lower_ascii(joined)).second) longer.push_back(joined);
        }
      if (longer.size() > cap) return false;
      partial = std::move(longer);
    }
    for (std::string& bytes : partial) by_key.emplace(lower_ascii(bytes), std::move(bytes));
    if (by_key.size() > cap) return false;
  }
  out->clear();
  for (auto& [key, bytes] : by_key) out->push_back(std::move(bytes));
  return true;
}

// Bytes of `bytes` the literal engine looks for: without leading NUL bytes.
std::size_t engine_length(const std::string& bytes) {
  std::size_t nuls = 0;
  while (nuls < bytes.size() && bytes[nuls] == '\0') ++nuls;
  return bytes.size() - nuls;
}


// Chooses the anchor's segments (see anchor_of); false when there is none.
bool choose_anchor(keyword_spelling* spelling) {
  const std::size_t count = spelling->segment_ends.size();
  std::vector<std::vector<std::string>> strings(count);
  std::vector<bool> narrow(count);
  // Per segment: its shortest string, and its shortest without leading NUL
  // bytes (which count only at the start of a stretch).
  std::vector<std::size_t> shortest(count, 0);
  std::vector<std::size_t> shortest_engine(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    narrow[i] = strings_of_segment(*spelling, i, kMaxAnchorLiterals, &strings[i]);
    if (!narrow[i]) continue;
    shortest[i] = SIZE_MAX;
    shortest_engine[i] = SIZE_MAX;
    for (const std::string& bytes : strings[i]) {
      shortest[i] = std::min(shortest[i], bytes.size());
      shortest_engine[i] = std::min(shortest_engine[i], engine_length(bytes));
    }
  }
  // Every stretch of few enough literals, with its shortest literal.
  struct candidate {
    std::size_t first;
    std::size_t end;
    std::size_t literals;
    std::size_t shortest;
  };
  std::vector<candidate> candidates;
  std::size_t longest_shortest = 0;
  for (std::size_t first = 0; first < count; ++first) {
    std::size_t literals = 1;
    std::size_t length = 0;
    for (std::size_t end = first + 1; end <= count; ++end) {
      if (!narrow[end - 1] || literals * strings[end - 1].size() > kMaxAnchorLiterals) break;
      literals *= strings[end - 1].size();
      length += end - 1 == first ? shortest_engine[first] : shortest[end - 1];
      longest_shortest = std::max(longest_shortest, length);
      candidates.push_back(candidate{first, end, literals, length});
    }
  }
  // Long enough to be rare, then as few literals as can be: each literal
  // costs the engine, and an anchor that is also found elsewhere costs a
  // look at the bytes around it.
  const std::size_t wanted = std::min(longest_shortest, kAnchorBytes);
  const candidate* best = nullptr;
  for (const candidate& c : candidates) {
    if (c.shortest < wanted) continue;
    if (best == nullptr || c.literals < best->literals ||
        (c.literals == best->literals && c.shortest > best->shortest))
      best = &c;
  }
  if (best != nullptr) {
    spelling->anchor_first = static_cast<std::uint32_t>(best->first);
    spelling->anchor_end = static_cast<std::uint32_t>(best->end);
    return true;
  }
  // No narrow stretch: the one segment of fewest strings.
  std::size_t fewest = SIZE_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> wide;
    if (!strings_of_segment(*spelling, i, kMaxFallbackLiterals, &wide) || wide.size() >= fewest)
      continue;
    fewest = wide.size();
    spelling->anchor_first = static_cast<std::uint32_t>(i);
    spelling->anchor_end = static_cast<std::uint32_t>(i + 1);
  }
  return fewest != SIZE_MAX;
}

}  // namespace

spelling_anchor anchor_of(const keyword_spelling& spelling) {
  std::vector<std::string> literals{""};
  for (std::size_t i = spelling.anchor_first; i < spelling.anchor_end; ++i) {
    std::vector<std::string> strings;
    strings_of_segment(spelling, i, kMaxFallbackLiterals, &strings);
    std::vector<std::string> longer;
    for (const std::string& head : literals)
      for (const std::string& tail : strings) longer.push_back(head + tail);
    literals = std::move(longer);
  }
  return spelling_anchor{spelling.anchor_first, spelling.anchor_end, std::move(literals)};
}

void occurrences_at_anchor(const keyword_spelling& spelling, const spelling_anchor& anchor,
                           const unsigned char* bytes, std::size_t length, std::size_t anchor_end,
                           std::vector<spelled_occurrence>* found) {
  found->clear();
  const std::vector<std::size_t> anchor_starts =
      match_backward(spelling, anchor.first_segment, anchor.end_segment, {anchor_end}, bytes);
  if (anchor_starts.empty()) return;
  const std::vector<std::size_t> starts =
      match_backward(spelling, 0, anchor.first_segment, anchor_starts, bytes);
  if (starts.empty()) return;
  const std::vector<std::size_t> ends = match_forward(
      spelling, anchor.end_segment, spelling.segment_ends.size(), {anchor_end}, bytes, length);
  for (std::size_t end : ends) found->push_back(spelled_occurrence{starts.front(), end});
}

bool spelling_start(const keyword_spelling& spelling, const unsigned char* bytes, std::size_t end,
                    std::size_t* start) {
  const std::vector<std::size_t> starts =
      match_backward(spelling, 0, spelling.segment_ends.size(), {end}, bytes);
  if (starts.empty()) return false;
  *start = starts.front();
  return true;
}
