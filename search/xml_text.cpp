#include "search/xml_text.h"

#include <cstdint>
#include <cstdlib>

namespace {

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
// a tab) or an attribute value.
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
  int count = 0;
  if (code < 0x80) {
    bytes[count++] = static_cast<unsigned char>(code);
  } else if (code < 0x800) {
    bytes[count++] = static_cast<unsigned char>(0xC0 | (code >> 6));
    bytes[count++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes[count++] = static_cast<unsigned char>(0xE0 | (code >> 12));
    bytes[count++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    bytes[count++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  } else {
    bytes[count++] = static_cast<unsigned char>(0xF0 | (code >> 18));
    bytes[count++] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
    bytes[count++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    bytes[count++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  }
  state->break_pending = true;
  for (int i = 0; i < count; ++i) emit(state, bytes[i], kTextMade, text, flags);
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
        std::size_t end = i;
        while (end < length && bytes[end] != '<' && bytes[end] != '&') ++end;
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
          std::size_t end = i;
          while (end < length && bytes[end] != '>' && bytes[end] != '"' && bytes[end] != '\'') ++end;
          i = end - 1;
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
          emit_space(state, text, flags);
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
          emit_space(state, text, flags);
        } else {
          // The value up to its quote, whole.
          std::size_t end = i;
          const unsigned char quote = static_cast<unsigned char>(state->quote);
          while (end < length && bytes[end] != quote) ++end;
          emit_run(state, bytes + i, bytes + end, text, flags);
          i = end - 1;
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
