/*
 * Appends text and decimal numbers through one caller-held length, cutting off what does not fit,
 * so that calls can be chained.
 */
#include "base/signal_safe_text.h"

void append_text(char* text, std::size_t size, std::size_t* length, const char* from) {
  while (*from != '\0' && *length + 1 < size) text[(*length)++] = *from++;
  // Written even when nothing was appended, so *length must be below size on entry.
  text[*length] = '\0';
}

void append_number(char* text, std::size_t size, std::size_t* length, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 23);
  char reversed[24];
  for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
  reversed[count] = '\0';
  append_text(text, size, length, reversed);
}
