/*
 * Converts between UTF-8 bytes and code points one sequence at a time; the whole-text check steps
 * through the decoder, sharing its rules.
 */
#include "base/utf8.h"

std::size_t utf8_sequence(const unsigned char* text, std::size_t length,
                          std::uint32_t* code_point) {
  const unsigned char lead = text[0];
  std::size_t size = 0;
  std::uint32_t value = 0;
  std::uint32_t least = 0;  // the smallest value this length may carry
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // C0 and C1 are not accepted as leads: they could only start overlong forms of values below
    // 0x80.
    size = 2, value = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, value = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of a cut-off sequence.
  if (size > length) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (text[i] & 0x3Fu);
  }
  // The lead byte alone lets these through: E0 80 80 gives 0, below 0x800, and ED A0 80 gives the
  // surrogate 0xD800.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return size;
}

std::size_t utf8_encode(std::uint32_t code_point, unsigned char out[4]) {
  if (code_point < 0x80) {
    out[0] = static_cast<unsigned char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    // U+20AC becomes E2 82 AC: 4 bits in the lead byte, then 6 in each other byte.
    out[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
  return 4;
}

bool is_utf8(const unsigned char* text, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    std::uint32_t code_point = 0;
    const std::size_t size = utf8_sequence(text + at, length - at, &code_point);
    // A size of 0 would never advance the loop; empty text skips it and passes.
    if (size == 0) return false;
    at += size;
  }
  return true;
}
