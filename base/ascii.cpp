/*
 * Folds only the bytes, not the word they are compared with, so an upper-case letter in the word
 * never matches.
 */
#include "base/ascii.h"

#include <cstring>

bool starts_caseless(const unsigned char* bytes, std::size_t available, const char* lower_text) {
  const std::size_t length = std::strlen(lower_text);
  if (available < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (ascii_lower(bytes[i]) != static_cast<unsigned char>(lower_text[i])) return false;
  return true;
}

bool begins_caseless(const unsigned char* bytes, std::size_t available, const char* lower_text) {
  // A complete word gives false here, even when it matches; zero bytes give true for any non-empty
  // word.
  if (available >= std::strlen(lower_text)) return false;
  for (std::size_t i = 0; i < available; ++i)
    if (ascii_lower(bytes[i]) != static_cast<unsigned char>(lower_text[i])) return false;
  return true;
}
