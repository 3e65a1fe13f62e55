#include "passes/stop_signals.h"

#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/console.h"
#include "base/signal_safe_text.h"
#include "report/json_report.h"
#include "report/sector_dump.h"

namespace {

// 0: the search has not begun; 1: it is under way; 2: it is complete;
// 3: the disk's bytes are searched and the files are being read (/LOGICAL).
volatile sig_atomic_t search_stage = 0;
volatile sig_atomic_t reached_cylinder = 0;
// Sectors of that cylinder whose finds are told already (0: none).
volatile sig_atomic_t told_in_cylinder = 0;
volatile sig_atomic_t json_report_fd = -1;
volatile sig_atomic_t json_report_spooled = 0;

const char* signal_name(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Runs at once, wherever the main thread is (waiting for a slow disk
// included), and does only what is safe in a handler.  The other threads
// take no signals.
void on_stop_signal(int number) {
  console_leave_tidy();
  remove_unfinished_dump();
  char line[200];
  const std::size_t length = format_stop_line(number, line, sizeof line);
  console_write_raw(line, length);
  if (json_report_fd >= 0) {
    const std::size_t record = format_stop_record(number, line, sizeof line);
    (void)!write(json_report_fd, line, record);
    // A report held back for standard output goes there as it stands.
    if (json_report_spooled) copy_spool_to_standard_output(json_report_fd);
  }
  // The handler was reset to the default action on entry and the signal is
  // not held back meanwhile: raising it again ends the program by it.
  raise(number);
}

}  // namespace

void note_search_reached(std::uint16_t cylinder, std::uint64_t told) {
  reached_cylinder = cylinder;
  told_in_cylinder = static_cast<sig_atomic_t>(std::min<std::uint64_t>(told, INT32_MAX));
  search_stage = 1;
}

namespace {

stop_signals_held change_stop_signals(int how) {
  stop_signals_held held;
  sigset_t stop;
  sigemptyset(&stop);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, number);
  pthread_sigmask(how, &stop, &held.previous);
  return held;
}

}  // namespace

stop_signals_held hold_stop_signals() { return change_stop_signals(SIG_BLOCK); }

stop_signals_held let_stop_signals_through() { return change_stop_signals(SIG_UNBLOCK); }

void release_stop_signals(const stop_signals_held& held) {
  pthread_sigmask(SIG_SETMASK, &held.previous, nullptr);
}

void note_search_complete() { search_stage = 2; }
void note_reading_files() { search_stage = 3; }

void note_json_report_fd(int fd, bool spooled) {
  json_report_spooled = spooled ? 1 : 0;
  json_report_fd = fd;
}

std::size_t format_stop_record(int signal_number, char* text, std::size_t size) {
  return format_stopped_record(signal_name(signal_number), search_stage, reached_cylinder, text,
                               size);
}

std::size_t format_stop_line(int signal_number, char* text, std::size_t size) {
  std::size_t length = 0;
  text[0] = '\0';
  append_text(text, size, &length, "Info: Stopped by ");
  append_text(text, size, &length, signal_name(signal_number));
  if (search_stage == 0) {
    append_text(text, size, &length, " before the search began\n");
  } else if (search_stage == 2) {
    append_text(text, size, &length, " after the last track was searched\n");
  } else if (search_stage == 3) {
    append_text(text, size, &length,
                " after the last track was searched, while the files were read: what only the "
                "files show is not told (run again with /LOGICAL for it)\n");
  } else {
    append_text(text, size, &length, "; from cylinder ");
    append_number(text, size, &length, reached_cylinder);
    append_text(text, size, &length, " on, the search is not complete: to go on, add /STARTCYL:");
    append_number(text, size, &length, reached_cylinder);
    if (told_in_cylinder > 0) {
      append_text(text, size, &length, " (the finds in its first ");
      append_number(text, size, &length, told_in_cylinder);
      append_text(text, size, &length, " sectors are told above already)");
    }
    append_text(text, size, &length, "\n");
  }
  return length;
}

void install_stop_handlers() {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(number, &action, nullptr);
  }
}
