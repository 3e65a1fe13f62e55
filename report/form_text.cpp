/*
 * Turns raw bytes in a given text form into UTF-8 text, with \xNN for a byte that makes no
 * character. text_in_form picks one of three decoders by form: UTF-8 sequences, UTF-16 code units
 * with surrogate pairs, or a 256-entry table for a single-byte code page. Each walks the bytes
 * once from front to back and appends to one string. The tables are filled through the Unicode
 * library at first use and stay in static storage for later calls.
 */
#include "report/form_text.h"

#include <unicode/ucnv.h>

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"
#include "search/encodings.h"

namespace {

// Lies above U+10FFFF, so it cannot be taken for a real character in a table.
constexpr std::uint32_t kNoCharacter = UINT32_MAX;

void add_escaped_byte(std::string* out, unsigned char byte) {
  // Backslash, x, two digits and the closing null make five.
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  *out += escaped;
}

void add_code_point(std::string* out, std::uint32_t c) {
  unsigned char bytes[4];
  out->append(reinterpret_cast<const char*>(bytes), utf8_encode(c, bytes));
}

std::string utf8_text(const unsigned char* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length;) {
    std::uint32_t c = 0;
    const std::size_t n = utf8_sequence(bytes + i, length - i, &c);
    // Zero means that no character starts here. Only one byte is skipped, so the next is tried as
    // a start of its own: 0xE2 0x41 gives \xe2 and then A.
    if (n == 0) {
      add_escaped_byte(&out, bytes[i]);
      i += 1;
    } else {
      out.append(reinterpret_cast<const char*>(bytes + i), n);
      i += n;
    }
  }
  return out;
}

std::uint32_t unit_at(const unsigned char* bytes, bool big_endian) {
  return big_endian ? (std::uint32_t{bytes[0]} << 8 | bytes[1])
                    : (std::uint32_t{bytes[1]} << 8 | bytes[0]);
}

std::string utf16_text(const unsigned char* bytes, std::size_t length, bool big_endian,
                       text_edge edge) {
  std::string out;
  std::size_t i = 0;
  std::size_t end = length;
  // The odd byte lies away from the find.
  if (length % 2 == 1) {
    // Of 5 bytes before a find, byte 0 is escaped and units start at 1 and 3; after a find, units
    // start at 0 and 2 and byte 4 is escaped last.
    if (edge == text_edge::ends_at_find) {
      add_escaped_byte(&out, bytes[0]);
      i = 1;
    } else {
      end = length - 1;
    }
  }
  // What is left from `i` to `end` is whole code units.
  while (i < end) {
    const std::uint32_t unit = unit_at(bytes + i, big_endian);
    // The bound on `end` keeps the second unit from being read past the whole units.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 4 <= end) {
      const std::uint32_t low = unit_at(bytes + i + 2, big_endian);
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        add_code_point(&out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 4;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) {
      // A surrogate without its other half.
      add_escaped_byte(&out, bytes[i]);
      add_escaped_byte(&out, bytes[i + 1]);
    } else {
      add_code_point(&out, unit);
    }
    i += 2;
  }
  if (end < length) add_escaped_byte(&out, bytes[end]);
  return out;
}

// Each byte's character in a code page, from the Unicode library's table
// (kNoCharacter where the page has none), made once per page.
const std::uint32_t* code_page_table(text_form form) {
  static std::uint32_t tables[kTextFormCount][256];
  static bool made[kTextFormCount] = {};
  const int f = static_cast<int>(form);
  if (made[f]) return tables[f];
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(code_page_converter_name(form), &status);
  for (int byte = 0; byte < 256; ++byte) {
    tables[f][byte] = kNoCharacter;
    // Without a converter every entry stays kNoCharacter, so the page's bytes are all shown
    // escaped.
    if (converter == nullptr || U_FAILURE(status)) continue;
    const char in = static_cast<char>(byte);
    UChar units[4];
    UErrorCode each = U_ZERO_ERROR;
    ucnv_reset(converter);
    // Stopping makes an unmapped byte an error; the default would give a substitute character that
    // looks like a real one.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &each);
    const int32_t n = ucnv_toUChars(converter, units, 4, &in, 1, &each);
    if (U_SUCCESS(each) && n == 1 && !(units[0] >= 0xD800 && units[0] < 0xE000))
      tables[f][byte] = units[0];
  }
  if (converter != nullptr) ucnv_close(converter);
  made[f] = true;
  return tables[f];
}

std::string code_page_text(text_form form, const unsigned char* bytes, std::size_t length) {
  const std::uint32_t* table = code_page_table(form);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (table[bytes[i]] == kNoCharacter)
      add_escaped_byte(&out, bytes[i]);
    else
      add_code_point(&out, table[bytes[i]]);
  }
  return out;
}

}  // namespace

std::string text_in_form(text_form form, const unsigned char* bytes, std::size_t length,
                         text_edge edge) {
  switch (form) {
    case text_form::utf16le:
      return utf16_text(bytes, length, false, edge);
    case text_form::utf16be:
      return utf16_text(bytes, length, true, edge);
    case text_form::ascii:
    case text_form::utf8:
      return utf8_text(bytes, length);
    default:
      return is_single_byte_form(form) ? code_page_text(form, bytes, length)
                                       : utf8_text(bytes, length);
  }
}
