// Building a line in a fixed buffer without allocating, so that a signal
// handler may do it: the stop line and the report's stopped record.
#ifndef PLATTERHUNT_BASE_SIGNAL_SAFE_TEXT_H_
#define PLATTERHUNT_BASE_SIGNAL_SAFE_TEXT_H_

#include <cstddef>

// Appends `from` to text[*length], within `size` (always NUL-terminated).
void append_text(char* text, std::size_t size, std::size_t* length, const char* from);

// Appends the decimal digits of `value` (0 or more) the same way.
void append_number(char* text, std::size_t size, std::size_t* length, long value);

#endif  // PLATTERHUNT_BASE_SIGNAL_SAFE_TEXT_H_
