// Text that comes from evidence (a file name inside an image, a name an
// image gives for another file, what a parser of it says) is data, never
// something a terminal acts on: before it is printed, every control byte,
// C1 control and byte that is not part of well-formed UTF-8 is written as
// an escape, and so is every character that rearranges how text is shown
// (bidirectional overrides, line separators), so that it can neither move
// the cursor, colour the screen, set a window title, show itself as
// another name, nor start a line of its own that looks like the program's.
#ifndef PLATTERHUNT_BASE_PRINTABLE_H_
#define PLATTERHUNT_BASE_PRINTABLE_H_

#include <cstddef>
#include <string>

// `text` as it may be printed: well-formed UTF-8 other than controls
// stays as it is; a backslash becomes "\\", a tab "\t", a newline "\n", a
// carriage return "\r", and every other control byte (0x00-0x1F, 0x7F),
// C1 control (U+0080-U+009F), bidirectional mark, embedding, override and
// isolate (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), line and
// paragraph separator (U+2028, U+2029) and byte outside well-formed UTF-8
// "\xNN", byte by byte.
std::string printable(const char* text, std::size_t length);
std::string printable(const std::string& text);

#endif  // PLATTERHUNT_BASE_PRINTABLE_H_
