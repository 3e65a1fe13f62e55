#include "base/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Carriage return, then erase to the end of the line.
constexpr const char kEraseLine[] = "\r\033[K";

bool status_showing = false;

int terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

bool console_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void console_clear_status() {
  if (!status_showing) return;
  std::fputs(kEraseLine, stderr);
  status_showing = false;
}

void console_printf(const char* format, ...) {
  console_clear_status();
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

void console_puts(const char* text) {
  console_clear_status();
  std::fputs(text, stderr);
}

void console_draw_status(const char* text) {
  // One byte short of the width, so that the line never wraps and the
  // erasure always takes all of it.
  const int width = terminal_width() - 1;
  const int length = static_cast<int>(std::strlen(text));
  std::fprintf(stderr, "%s%.*s", kEraseLine, length < width ? length : width, text);
  status_showing = true;
}
