#include "cli/stop_signals.h"

#include <csignal>
#include <initializer_list>

#include "base/console.h"
#include "search/sector_dump.h"

namespace {

// Runs at once, wherever the main thread is (waiting for a slow disk
// included), and does only what is safe in a handler.  The other threads
// take no signals.
void on_stop_signal(int number) {
  console_leave_tidy();
  remove_unfinished_dump();
  // The handler was reset to the default action on entry and the signal is
  // not held back meanwhile: raising it again ends the program by it.
  raise(number);
}

}  // namespace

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
