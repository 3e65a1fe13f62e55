// Standard error, where every message of the program goes, and the live
// status line that is kept below them on a terminal.
//
// Messages are written exactly as given, each call one write of its own.
// When a status line is showing, it is erased before a message is written
// and stays away until it is drawn again, so messages never mix with it.
//
// The console knows at every moment whether a status line is showing and
// whether a message line is left open, so that a program stopped by a
// signal can leave the terminal tidy (console_leave_tidy).
#ifndef PLATTERHUNT_BASE_CONSOLE_H_
#define PLATTERHUNT_BASE_CONSOLE_H_

void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_puts(const char* text);

// True when standard error is a terminal: only then is a status line drawn.
bool console_is_terminal();

// Replaces the status line with `text` (cut to the terminal's width).  Only
// call it when no message line is left open.
void console_draw_status(const char* text);

// Erases the status line if one is showing.
void console_clear_status();

// Erases the status line if one is showing and ends a message line that is
// left open, so that whatever comes next starts on a fresh line.  Safe to
// call from a handler of SIGINT, SIGTERM or SIGHUP: those are held back
// while the console writes, so its state is never half-updated.
void console_leave_tidy();

#endif  // PLATTERHUNT_BASE_CONSOLE_H_
