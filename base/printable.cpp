#include "base/printable.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace {

// Characters that change how the text around them is shown without
// showing themselves: the bidirectional marks, embeddings, overrides and
// isolates (a name "report<U+202E>fdp.exe" shows as "reportexe.pdf"), and
// the line and paragraph separators, which start a line of their own in
// some viewers.
bool rearranges_display(std::uint32_t code_point) {
  return code_point == 0x061C || code_point == 0x200E || code_point == 0x200F ||
         (code_point >= 0x2028 && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_byte_escape(std::string* out, unsigned char byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  *out += escape;
}

}  // namespace

std::string printable(const char* text, std::size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(length);
  std::size_t at = 0;
  while (at < length) {
    const unsigned char byte = bytes[at];
    std::uint32_t code_point = 0;
    const std::size_t size = utf8_sequence(bytes + at, length - at, &code_point);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (size == 0 || code_point < 0x20 || code_point == 0x7F ||
               (code_point >= 0x80 && code_point <= 0x9F) || rearranges_display(code_point)) {
      // A control, a character that rearranges the display, or a byte that
      // starts no well-formed sequence: each of its bytes escaped, the next
      // byte looked at afresh.
      const std::size_t bad = size == 0 ? 1 : size;
      for (std::size_t i = 0; i < bad; ++i) append_byte_escape(&out, bytes[at + i]);
      at += bad;
      continue;
    } else {
      out.append(text + at, size);
    }
    at += size == 0 ? 1 : size;
  }
  return out;
}

std::string printable(const std::string& text) { return printable(text.data(), text.size()); }
