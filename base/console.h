// Standard error, where every message of the program goes, and the live
// status line kept on a terminal.
//
// Messages are written exactly as given, each call one write of its own.
// The status line goes to standard error when that is a terminal.  When
// standard error goes to a file or a pipe, the status line goes to the
// controlling terminal, if there is one, and never into the report.  Either
// way it is erased before every message that may reach its terminal and
// stays away until it is drawn again, so messages never mix with it, also
// when the report reaches the same terminal through a pipe (2>&1 | tee):
// then it stays away a moment longer, for the message to arrive first.  A
// report in a file leaves it where it is.
//
// The console knows at every moment whether a status line is showing and
// whether a message line is left open, so that a program stopped by a
// signal can leave the terminal tidy (console_leave_tidy).
#ifndef PLATTERHUNT_BASE_CONSOLE_H_
#define PLATTERHUNT_BASE_CONSOLE_H_

#include <cstddef>

void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_puts(const char* text);

// True when standard error is a terminal.
bool console_is_terminal();

// True when a status line can be shown: on standard error, or on the
// controlling terminal while the report goes elsewhere.
bool console_has_status_line();

// Replaces the status line with `text` (cut to the terminal's width).  Only
// call it when no message line is left open.  False when it was not drawn
// (no terminal, in the background, or held back after a message).
bool console_draw_status(const char* text);

// Erases the status line if one is showing.
void console_clear_status();

// Erases the status line if one is showing and ends a message line that is
// left open, so that whatever comes next starts on a fresh line.  Safe to
// call from a handler of SIGINT, SIGTERM or SIGHUP: those are held back
// while the console writes, so its state is never half-updated.
void console_leave_tidy();

// The text of the last "Error: " line written, without that prefix and its
// newline, or "" when there was none: for a report that must say why the
// run ended.
const char* console_last_error();

// Writes `text` to standard error, and to the terminal of the status line
// too when that is another place, as one write each.  Safe to call from a
// signal handler, after console_leave_tidy.
void console_write_raw(const char* text, std::size_t length);

#endif  // PLATTERHUNT_BASE_CONSOLE_H_
