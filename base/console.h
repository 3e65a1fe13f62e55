// Standard error, where every message of the program goes, and the live
// status line that is kept below them on a terminal.
//
// Messages are written exactly as given, each call one write of its own.
// When a status line is showing, it is erased before a message is written
// and stays away until it is drawn again, so messages never mix with it.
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

#endif  // PLATTERHUNT_BASE_CONSOLE_H_
