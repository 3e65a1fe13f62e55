// ASCII letters without regard to case: what the program folds (A-Z only),
// for the plain string scan, keyword lists and the headers of containers.
#ifndef PLATTERHUNT_BASE_ASCII_H_
#define PLATTERHUNT_BASE_ASCII_H_

#include <cstddef>

// 'A'-'Z' as 'a'-'z'; every other byte as it is.
inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether `bytes` (of which `available` are at hand) begin with `lower_text`
// (NUL-terminated, in lower case), letters in either case.
bool starts_caseless(const unsigned char* bytes, std::size_t available, const char* lower_text);

// Whether all `available` bytes begin `lower_text`, and more of it may follow.
bool begins_caseless(const unsigned char* bytes, std::size_t available, const char* lower_text);

#endif  // PLATTERHUNT_BASE_ASCII_H_
