#include "base/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Carriage return, then erase to the end of the line.
constexpr const char kEraseLine[] = "\r\033[K";

volatile sig_atomic_t status_showing = 0;
volatile sig_atomic_t line_open = 0;  // the last message did not end its line

// Where the status line goes: standard error when that is a terminal, else
// the controlling terminal when there is one, else nowhere (-1).  Chosen
// once, at the first question.
bool status_place_chosen = false;
volatile sig_atomic_t status_fd = -1;

int choose_status_fd() {
  if (status_place_chosen) return status_fd;
  status_place_chosen = true;
  if (isatty(STDERR_FILENO) == 1) {
    status_fd = STDERR_FILENO;
  } else {
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0 && isatty(tty) == 1)
      status_fd = tty;
    else if (tty >= 0)
      close(tty);
  }
  return status_fd;
}

// The status line shares its place with the report.
bool status_on_stderr() { return status_fd == STDERR_FILENO; }

// Whether the report may reach the status line's terminal after all: on
// the terminal itself, or through a pipe (2>&1 | tee); a report in a file
// never does.
bool report_may_meet_status() {
  static const bool may = [] {
    struct stat info;
    return fstat(STDERR_FILENO, &info) != 0 || !S_ISREG(info.st_mode);
  }();
  return may;
}

// A terminal is only written to while the program is in its foreground:
// a background job writing to it could be stopped for it.
bool in_foreground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

int terminal_width(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void write_all_to(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = write(fd, text, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere left to say it
    text += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
}

void write_all(const char* text, std::size_t length) { write_all_to(STDERR_FILENO, text, length); }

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
  write_all_to(status_fd, kEraseLine, sizeof kEraseLine - 1);
  status_showing = 0;
}

char last_error[512];

void remember_error(const char* text, std::size_t length) {
  constexpr std::size_t kPrefix = sizeof "Error: " - 1;
  if (length <= kPrefix || std::strncmp(text, "Error: ", kPrefix) != 0) return;
  std::size_t size = length - kPrefix;
  if (text[length - 1] == '\n') --size;
  if (size >= sizeof last_error) size = sizeof last_error - 1;
  std::memcpy(last_error, text + kPrefix, size);
  last_error[size] = '\0';
}

// When the last message was written while the status line was on a
// terminal of its own: the message may reach that same terminal through
// the report's pipe (2>&1 | tee) a moment later.
std::chrono::steady_clock::time_point last_message_elsewhere;

// How long the status line stays away after such a message, so that it is
// not drawn again before the message has arrived.
constexpr std::chrono::milliseconds kStatusHoldAfterMessage{100};

void write_message(const char* text, std::size_t length) {
  if (length == 0) return;
  remember_error(text, length);
  held_signals held;
  hold_stop_signals(&held);
  // The status line makes way for every message that may reach its
  // terminal: on the report's own terminal, or through a pipe to it.
  const bool may_meet = report_may_meet_status();
  if (may_meet) clear_status_held();
  write_all(text, length);
  line_open = text[length - 1] != '\n';
  if (may_meet && status_fd >= 0 && !status_on_stderr())
    last_message_elsewhere = std::chrono::steady_clock::now();
  release_stop_signals(held);
}

}  // namespace

bool console_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool console_has_status_line() { return choose_status_fd() >= 0; }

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

bool console_draw_status(const char* text) {
  const int fd = choose_status_fd();
  if (fd < 0 || !in_foreground(fd)) return false;
  if (fd != STDERR_FILENO &&
      std::chrono::steady_clock::now() - last_message_elsewhere < kStatusHoldAfterMessage)
    return false;
  // One byte short of the width, so that the line never wraps and the
  // erasure always takes all of it.
  const int width = terminal_width(fd) - 1;
  char line[512];
  const int length = std::snprintf(line, sizeof line, "%s%.*s", kEraseLine, width, text);
  if (length < 0) return false;
  held_signals held;
  hold_stop_signals(&held);
  write_all_to(fd, line, std::strlen(line));
  status_showing = 1;
  release_stop_signals(held);
  return true;
}

void console_leave_tidy() {
  const int saved_errno = errno;
  if (status_showing) write_all_to(status_fd, kEraseLine, sizeof kEraseLine - 1);
  status_showing = 0;
  if (line_open) write_all("\n", 1);
  line_open = 0;
  errno = saved_errno;
}

const char* console_last_error() { return last_error; }

void console_write_raw(const char* text, std::size_t length) {
  const int saved_errno = errno;
  write_all(text, length);
  if (status_fd >= 0 && !status_on_stderr()) write_all_to(status_fd, text, length);
  errno = saved_errno;
}
