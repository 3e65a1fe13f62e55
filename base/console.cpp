#include "base/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Carriage return, then erase to the end of the line.
constexpr const char kEraseLine[] = "\r\033[K";

volatile sig_atomic_t status_showing = 0;
volatile sig_atomic_t line_open = 0;  // the last message did not end its line

int terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void write_all(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = write(STDERR_FILENO, text, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere left to say it
    text += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
}

// Holds back the signals that stop the program while a write and the
// bookkeeping of what it left on the screen happen together.
struct held_signals {
  sigset_t previous;
};

void hold_stop_signals(held_signals* held) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, &held->previous);
}

void release_stop_signals(const held_signals& held) {
  pthread_sigmask(SIG_SETMASK, &held.previous, nullptr);
}

void clear_status_held() {
  if (!status_showing) return;
  write_all(kEraseLine, sizeof kEraseLine - 1);
  status_showing = 0;
}

void write_message(const char* text, std::size_t length) {
  if (length == 0) return;
  held_signals held;
  hold_stop_signals(&held);
  clear_status_held();
  write_all(text, length);
  line_open = text[length - 1] != '\n';
  release_stop_signals(held);
}

}  // namespace

bool console_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void console_clear_status() {
  held_signals held;
  hold_stop_signals(&held);
  clear_status_held();
  release_stop_signals(held);
}

void console_printf(const char* format, ...) {
  // Every message of the program fits; the pattern is at most 255 bytes.
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  const std::size_t size = static_cast<std::size_t>(length);
  write_message(text, size < sizeof text ? size : sizeof text - 1);
}

void console_puts(const char* text) { write_message(text, std::strlen(text)); }

void console_draw_status(const char* text) {
  // One byte short of the width, so that the line never wraps and the
  // erasure always takes all of it.
  const int width = terminal_width() - 1;
  char line[512];
  const int length = std::snprintf(line, sizeof line, "%s%.*s", kEraseLine, width, text);
  if (length < 0) return;
  held_signals held;
  hold_stop_signals(&held);
  write_all(line, std::strlen(line));
  status_showing = 1;
  release_stop_signals(held);
}

void console_leave_tidy() {
  const int saved_errno = errno;
  if (status_showing) write_all(kEraseLine, sizeof kEraseLine - 1);
  status_showing = 0;
  if (line_open) write_all("\n", 1);
  line_open = 0;
  errno = saved_errno;
}
