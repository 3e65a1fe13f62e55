#include "search/spellings.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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
struct fold_index {
  std::map<std::u32string, std::vector<char32_t>> sources;
  std::size_t longest_key = 1;
  bool ok = true;
};

const fold_index& the_fold_index() {
  static fold_index index;
  static std::once_flag built;
  std::call_once(built, [] {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      if (U_IS_SURROGATE(c)) continue;
      if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) &&
          u_getIntPropertyValue(c, UCHAR_NFD_QUICK_CHECK) == UNORM_YES)
        continue;
      std::u32string key;
      if (!key_of(utf16_of(c), &key)) {
        index.ok = false;
        return;
      }
      if (key.size() == 1 && key[0] == static_cast<char32_t>(c)) continue;
      index.sources[key].push_back(static_cast<char32_t>(c));
      index.longest_key = std::max(index.longest_key, key.size());
    }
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
  std::vector<key_edge> edges;
  for (std::size_t i = 0; i < key.size(); ++i) {
    for (std::size_t length = 1; length <= index.longest_key && i + length <= key.size();
         ++length) {
      key_edge edge{i, i + length, {}};
      // The key's own character, when it is its own form.
      if (length == 1) {
        std::u32string own;
        if (key_of(utf16_of(static_cast<UChar32>(key[i])), &own) && own.size() == 1 &&
            own[0] == key[i])
          edge.characters.push_back(key[i]);
      }
      const auto found = index.sources.find(key.substr(i, length));
      if (found != index.sources.end())
        edge.characters.insert(edge.characters.end(), found->second.begin(), found->second.end());
      if (!edge.characters.empty()) edges.push_back(std::move(edge));
    }
  }
  return edges;
}

UConverter* converter_for(text_form form) {
  static UConverter* converters[kTextFormCount] = {};
  UConverter*& converter = converters[static_cast<int>(form)];
  if (converter == nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    converter = ucnv_open(code_page_converter_name(form), &status);
    if (U_FAILURE(status)) return converter = nullptr;
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    ucnv_setFallback(converter, false);
  }
  return converter;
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
  UConverter* converter = converter_for(form);
  if (converter == nullptr) return false;
  char byte[8];
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(converter);
  const int32_t length =
      ucnv_fromUChars(converter, byte, sizeof byte, reinterpret_cast<const UChar*>(units.data()),
                      static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status) || length != 1) return false;
  // Only a mapping that reads back as the same character counts.
  UChar back[4];
  status = U_ZERO_ERROR;
  ucnv_resetToUnicode(converter);
  const int32_t back_length = ucnv_toUChars(converter, back, 4, byte, 1, &status);
  if (U_FAILURE(status) || back_length != static_cast<int32_t>(units.size()) ||
      std::memcmp(back, units.data(), units.size() * sizeof(UChar)) != 0)
    return false;
  out->assign(byte, 1);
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

// The run of one tiling in `form`; false when a place of it has no
// character the form can hold.
bool run_of(const std::vector<const key_edge*>& tiling, text_form form, spelling_run* run) {
  std::string bytes;
  for (const key_edge* edge : tiling) {
    std::set<std::string> choice;
    for (char32_t c : edge->characters)
      if (encode(c, form, &bytes)) choice.insert(bytes);
    if (choice.empty()) return false;
    run->choices.emplace_back(choice.begin(), choice.end());
  }
  return true;
}

void measure(keyword_spelling* spelling) {
  spelling->shortest = 0;
  spelling->longest = 0;
  for (const spelling_segment& segment : spelling->segments) {
    std::size_t shortest = SIZE_MAX;
    std::size_t longest = 0;
    for (const spelling_run& run : segment.runs) {
      std::size_t low = 0;
      std::size_t high = 0;
      for (const byte_choice& choice : run.choices) {
        std::size_t choice_low = SIZE_MAX;
        std::size_t choice_high = 0;
        for (const std::string& bytes : choice) {
          choice_low = std::min(choice_low, bytes.size());
          choice_high = std::max(choice_high, bytes.size());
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

std::string hex(unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 15];
}

// A set of byte strings as an expression, by their common beginnings.
std::string expression_of(const std::set<std::string>& strings) {
  bool optional = false;
  std::map<unsigned char, std::set<std::string>> by_first;
  for (const std::string& bytes : strings) {
    if (bytes.empty())
      optional = true;
    else
      by_first[static_cast<unsigned char>(bytes[0])].insert(bytes.substr(1));
  }
  std::string singles;
  std::size_t single_count = 0;
  std::vector<std::string> alternatives;
  for (const auto& [first, rests] : by_first) {
    if (rests.size() == 1 && rests.begin()->empty()) {
      singles += hex(first);
      ++single_count;
    } else {
      alternatives.push_back(hex(first) + expression_of(rests));
    }
  }
  if (single_count == 1) alternatives.insert(alternatives.begin(), singles);
  if (single_count > 1) alternatives.insert(alternatives.begin(), "[" + singles + "]");
  std::string body;
  if (alternatives.size() == 1) {
    body = alternatives[0];
  } else {
    body = "(?:";
    for (std::size_t i = 0; i < alternatives.size(); ++i)
      body += (i == 0 ? "" : "|") + alternatives[i];
    body += ")";
  }
  return optional ? "(?:" + body + ")?" : body;
}

void keep_unique(std::vector<std::size_t>* positions) {
  std::sort(positions->begin(), positions->end());
  positions->erase(std::unique(positions->begin(), positions->end()), positions->end());
}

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
    spelling_segment segment;
    for (const auto& tiling : tilings) {
      spelling_run run;
      if (run_of(tiling, form, &run)) segment.runs.push_back(std::move(run));
    }
    if (segment.runs.empty()) return spelling_problem::unwritable;
    out->segments.push_back(std::move(segment));
    from = to;
  }
  measure(out);
  return spelling_problem::none;
}

std::string spelling_expression(const keyword_spelling& spelling) {
  std::string expression;
  for (const spelling_segment& segment : spelling.segments) {
    std::vector<std::string> runs;
    for (const spelling_run& run : segment.runs) {
      std::string text;
      for (const byte_choice& choice : run.choices)
        text += expression_of(std::set<std::string>(choice.begin(), choice.end()));
      runs.push_back(std::move(text));
    }
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    if (runs.size() == 1) {
      expression += runs[0];
      continue;
    }
    expression += "(?:";
    for (std::size_t i = 0; i < runs.size(); ++i) expression += (i == 0 ? "" : "|") + runs[i];
    expression += ")";
  }
  return expression;
}

bool spelling_start(const keyword_spelling& spelling, const unsigned char* bytes, std::size_t end,
                    std::size_t* start) {
  std::vector<std::size_t> positions{end};
  for (auto segment = spelling.segments.rbegin(); segment != spelling.segments.rend(); ++segment) {
    std::vector<std::size_t> before_segment;
    for (const spelling_run& run : segment->runs) {
      std::vector<std::size_t> current = positions;
      for (auto choice = run.choices.rbegin(); choice != run.choices.rend() && !current.empty();
           ++choice) {
        std::vector<std::size_t> earlier;
        for (std::size_t p : current)
          for (const std::string& option : *choice)
            if (option.size() <= p &&
                std::memcmp(bytes + p - option.size(), option.data(), option.size()) == 0)
              earlier.push_back(p - option.size());
        keep_unique(&earlier);
        current = std::move(earlier);
      }
      before_segment.insert(before_segment.end(), current.begin(), current.end());
    }
    keep_unique(&before_segment);
    if (before_segment.empty()) return false;
    positions = std::move(before_segment);
  }
  *start = positions.front();
  return true;
}
