// The words for the last failure met on this thread, beside the return code
// that carries it up: which disk or file, and why, in the system's own
// words where it has them.  The layer that meets a failure notes it; the
// run prints it under its "Error: " line.
#ifndef PLATTERHUNT_BASE_FAILURE_NOTE_H_
#define PLATTERHUNT_BASE_FAILURE_NOTE_H_

// Replaces the note.  A sentence without "Error: " and without a newline.
void note_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the note only when there is none yet: the first, most precise
// words stand when a caller higher up has more general ones.
void note_failure_if_none(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The note, or "" when none was made since the last clear.
const char* noted_failure();

void clear_failure_note();

#endif  // PLATTERHUNT_BASE_FAILURE_NOTE_H_
