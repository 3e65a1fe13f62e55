/*
 * Keeps one formatted message per thread in a fixed buffer, where an empty string means there is
 * none and longer text is cut to 1023 bytes.
 */
#include "base/failure_note.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local char note[1024];

// The arguments must not point into the note itself, because vsnprintf may not read from the
// buffer it writes.
void write_note(const char* format, va_list arguments) {
  std::vsnprintf(note, sizeof note, format, arguments);
}

}  // namespace

void note_failure(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_note(format, arguments);
  va_end(arguments);
}

void note_failure_if_none(const char* format, ...) {
  if (note[0] != '\0') return;
  va_list arguments;
  va_start(arguments, format);
  write_note(format, arguments);
  va_end(arguments);
}

// Points into this thread's buffer, so its text changes with the next note or clear.
const char* noted_failure() { return note; }

void clear_failure_note() { note[0] = '\0'; }
