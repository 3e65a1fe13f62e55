#include "search/xml_text.h"

#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define PLATTERHUNT_SSE2 1
#endif

#include "base/utf8.h"

namespace {

// Where in bytes[from, length) the first of `a`, `b` or `c` lies, or
// `length`: the runs of text, tags and values are most of a document, so
// their ends are looked for sixteen bytes at a time.
std::size_t find_any(const unsigned char* bytes, std::size_t from, std::size_t length,
                     unsigned char a, unsigned char b, unsigned char c) {
  std::size_t at = from;
#if PLATTERHUNT_SSE2
  const __m128i want_a = _mm_set1_epi8(static_cast<char>(a));
  const __m128i want_b = _mm_set1_epi8(static_cast<char>(b));
  const __m128i want_c = _mm_set1_epi8(static_cast<char>(c));
  for (; at + 16 <= length; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, want_a), _mm_cmpeq_epi8(block, want_b)),
        _mm_cmpeq_epi8(block, want_c));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (at < length && bytes[at] != a && bytes[at] != b && bytes[at] != c) ++at;
  return at;
}

// A reference longer than this is not one ("&" then text).
constexpr std::size_t kMaxReference = 10;

void emit(xml_text_state* state, unsigned char byte, unsigned char made, std::string* text,
          std::string* flags) {
  text->push_back(static_cast<char>(byte));
  flags->push_back(static_cast<char>(made | (state->break_pending ? kTextBreak : 0)));
  state->break_pending = false;
}

// The document's own bytes [from, to), as text that follows on.
void emit_run(xml_text_state* state, const unsigned char* from, const unsigned char* to,
              std::string* text, std::string* flags) {
  const std::size_t first = flags->size();
  text->append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
  flags->append(static_cast<std::size_t>(to - from), '\0');
  if (state->break_pending) (*flags)[first] = static_cast<char>(kTextBreak);
  state->break_pending = false;
}

// A space for an element that separates words (a paragraph, a line break,
// a tab).
void emit_space(xml_text_state* state, std::string* text, std::string* flags) {
  state->break_pending = true;
  emit(state, ' ', kTextMade, text, flags);
  state->break_pending = true;
}

bool separates_words(const std::string& name) {
  std::size_t start = name.rfind(':');
  start = start == std::string::npos ? 0 : start + 1;
  const std::string local = name.substr(start);
  return local == "p" || local == "br" || local == "tab" || local == "cr" || local == "h" ||
         local == "line-break" || local == "s";
}

void emit_utf8(xml_text_state* state, std::uint32_t code, std::string* text, std::string* flags) {
  unsigned char bytes[4];
  const std::size_t count = utf8_encode(code, bytes);
  state->break_pending = true;
  for (std::size_t i = 0; i < count; ++i) emit(state, bytes[i], kTextMade, text, flags);
  state->break_pending = true;
}

// The reference (without '&' and ';') as the character it stands for, or
// as the text it is when it stands for none.
void end_reference(xml_text_state* state, bool complete, std::string* text, std::string* flags) {
  const std::string& r = state->reference;
  std::uint32_t code = 0;
  bool known = complete;
  if (!complete) {
  } else if (r == "amp") {
    code = '&';
  } else if (r == "lt") {
    code = '<';
  } else if (r == "gt") {
    code = '>';
  } else if (r == "quot") {
    code = '"';
  } else if (r == "apos") {
    code = '\'';
  } else if (r.size() > 1 && r[0] == '#') {
    const bool hex = r[1] == 'x' || r[1] == 'X';
    const std::string digits = r.substr(hex ? 2 : 1);
    char* end = nullptr;
    const unsigned long value = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    known = end != nullptr && *end == '\0' && value > 0 && value <= 0x10FFFF &&
            (value < 0xD800 || value > 0xDFFF);
    code = static_cast<std::uint32_t>(value);
  } else {
    known = false;
  }
  if (known && r == "amp") {
    // The document's own '&' stands where the text's does: a stretch of
    // text that ends on it is the document's bytes as they stand.
    emit(state, '&', 0, text, flags);
    state->break_pending = true;
  } else if (known) {
    emit_utf8(state, code, text, flags);
  } else {
    // Not a reference: the text as it stands, '&' first.
    state->break_pending = true;
    emit(state, '&', kTextMade, text, flags);
    for (char c : r) emit(state, static_cast<unsigned char>(c), kTextMade, text, flags);
    if (complete) emit(state, ';', kTextMade, text, flags);
    state->break_pending = true;
  }
  state->reference.clear();
}

}  // namespace

void xml_text_piece(xml_text_state* state, const unsigned char* bytes, std::size_t length,
                    std::string* text, std::string* flags) {
  using where = xml_text_state::where;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    switch (state->at) {
      case where::text: {
        // A run of plain text is taken whole.
        const std::size_t end = find_any(bytes, i, length, '<', '&', '&');
        if (end > i) {
          emit_run(state, bytes + i, bytes + end, text, flags);
          i = end - 1;
          break;
        }
        if (c == '<') {
          state->at = where::tag;
          state->name.clear();
          state->name_done = false;
          state->break_pending = true;
        } else if (c == '&') {
          state->at = where::reference;
          state->reference.clear();
        }
        break;
      }
      case where::tag:
        if (state->name_done && c != '>' && c != '"' && c != '\'') {
          // The rest of a tag up to its end or a value is skipped whole.
          i = find_any(bytes, i, length, '>', '"', '\'') - 1;
          break;
        }
        if (c == '>') {
          state->at = where::text;
          if (separates_words(state->name)) emit_space(state, text, flags);
          state->break_pending = true;
        } else if (c == '"' || c == '\'') {
          state->at = where::quoted;
          state->quote = static_cast<char>(c);
          state->name_done = true;
        } else if (!state->name_done) {
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c == '/' && !state->name.empty()))
            state->name_done = true;
          else if (c != '/' && state->name.size() < 64)
            state->name.push_back(static_cast<char>(c));
        }
        break;
      case where::quoted:
        if (c == static_cast<unsigned char>(state->quote)) {
          state->at = where::tag;
        } else {
          // An attribute value is markup to the text: editors put one on
          // nearly every run (w:rsidR, xml:space, text:style-name), between
          // the two halves of a split word.  It is searched where it stands,
          // with the member's bytes.
          const unsigned char quote = static_cast<unsigned char>(state->quote);
          i = find_any(bytes, i, length, quote, quote, quote) - 1;
        }
        break;
      case where::reference:
        if (c == ';') {
          state->at = where::text;
          end_reference(state, true, text, flags);
        } else if (state->reference.size() < kMaxReference && c != '<' && c != '&' && c > ' ') {
          state->reference.push_back(static_cast<char>(c));
        } else {
          state->at = where::text;
          end_reference(state, false, text, flags);
          --i;  // this byte is read again, as text
        }
        break;
    }
  }
}

bool looks_like_xml(const std::string& name, const unsigned char* first, std::size_t length) {
  auto ends_with = [&name](const char* suffix) {
    const std::string s(suffix);
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with(".xml") || ends_with(".rels") || ends_with(".xhtml") || ends_with(".opf") ||
      ends_with(".svg"))
    return true;
  static const char kDeclaration[] = "<?xml";
  return length >= 5 && std::string(reinterpret_cast<const char*>(first), 5) == kDeclaration;
}
