// Stopping a run: Ctrl-C (SIGINT), a closed terminal (SIGHUP) or a job
// manager (SIGTERM).  The program leaves the terminal on a fresh line with no
// status line, removes a dump file it has not finished, says where the
// search stopped and how to go on, and then ends as killed by that same
// signal, so that shells and scripts see an interrupt (status 130 for
// Ctrl-C), never a success or a plain failure.
#ifndef PLATTERHUNT_PASSES_STOP_SIGNALS_H_
#define PLATTERHUNT_PASSES_STOP_SIGNALS_H_

#include <signal.h>

#include <cstddef>
#include <cstdint>

// Installs the handlers; a signal that was ignored when the program started
// (nohup, a background job) stays ignored.
void install_stop_handlers();

// Where the search is, for the line a stop prints: every cylinder before
// `cylinder` has been searched and all its finds reported, and none of
// `cylinder`'s (when `told_in_cylinder`, the number of its first sectors
// whose finds are reported too, is 0), so a new run with
// /STARTCYL:cylinder goes on without a gap and tells nothing twice.
void note_search_reached(std::uint16_t cylinder, std::uint64_t told_in_cylinder);

// Holds the stop signals back for a moment (while finds are told and the
// place is noted, which must agree), and lets them through again.
struct stop_signals_held {
  sigset_t previous;
};
stop_signals_held hold_stop_signals();
void release_stop_signals(const stop_signals_held& held);

// Within such a moment, lets them through while a long step runs that
// tells nothing (the search inside a container), once the place a stop
// would go on from has been noted; release_stop_signals holds them again.
stop_signals_held let_stop_signals_through();

// The last track has been searched: a stop now loses nothing.
void note_search_complete();

// The files are being read as their file systems assemble them: a stop now
// loses what only they show.
void note_reading_files();

// The JSON report's file, which a stop ends with a record of its own; -1
// for none.  `spooled`: the report is held back for standard output, where
// a stop sends it.
void note_json_report_fd(int fd, bool spooled);

// The line a stop prints, for `signal_number` and what was noted, into
// `text` (at least 160 bytes); its length.  Safe in a signal handler.
std::size_t format_stop_line(int signal_number, char* text, std::size_t size);

// The JSON report's "end" record for such a stop, with its newline.
std::size_t format_stop_record(int signal_number, char* text, std::size_t size);

#endif  // PLATTERHUNT_PASSES_STOP_SIGNALS_H_
