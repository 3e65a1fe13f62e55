// The bytes around a find as the text they are in the find's form: UTF-8
// and ASCII as UTF-8, UTF-16 as UTF-16, a code page by its table.  Bytes
// that are no character of the form (random bytes beside a word, a piece of
// a character cut by the edge of the context) are shown as \xNN, so that
// the text stays readable and never hides a byte; the exact bytes are
// always given beside it in hex.
#ifndef PLATTERHUNT_REPORT_FORM_TEXT_H_
#define PLATTERHUNT_REPORT_FORM_TEXT_H_

#include <cstddef>
#include <string>

#include "search/find.h"

// Which end of the bytes lies against the find: UTF-16 context before a
// find ends where the find starts, so an odd byte left over is its first;
// after the find (and the find itself) the odd byte is the last.
enum class text_edge { starts_at_find, ends_at_find };

// `bytes` as well-formed UTF-8 text, with \xNN for every byte that is not
// part of a character of `form`.
std::string text_in_form(text_form form, const unsigned char* bytes, std::size_t length,
                         text_edge edge);

#endif  // PLATTERHUNT_REPORT_FORM_TEXT_H_
