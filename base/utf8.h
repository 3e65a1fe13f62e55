// UTF-8 as the program reads it: well-formed sequences only (no overlong
// forms, no surrogates, nothing above U+10FFFF).
#ifndef PLATTERHUNT_BASE_UTF8_H_
#define PLATTERHUNT_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>

// The number of bytes of the UTF-8 sequence at `text` (of `length` bytes,
// at least 1), or 0 when it does not start a well-formed one; `*code_point`
// receives its value.
std::size_t utf8_sequence(const unsigned char* text, std::size_t length, std::uint32_t* code_point);

// Writes `code_point` (at most U+10FFFF, no surrogate) as UTF-8 into `out`
// and returns how many bytes it took (1 to 4).
std::size_t utf8_encode(std::uint32_t code_point, unsigned char out[4]);

// True when all of `text` is well-formed UTF-8.
bool is_utf8(const unsigned char* text, std::size_t length);

#endif  // PLATTERHUNT_BASE_UTF8_H_
