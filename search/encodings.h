// The encodings a keyword is searched in, by the names people give them:
// "utf-8", "utf-16le", "windows-1252", "cp437", ... (without regard to
// case, with the usual aliases), and how the report names each.
#ifndef PLATTERHUNT_SEARCH_ENCODINGS_H_
#define PLATTERHUNT_SEARCH_ENCODINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "search/find.h"

// A set of forms, one bit per text_form.
using form_set = std::uint32_t;

constexpr form_set form_bit(text_form form) { return form_set{1} << static_cast<int>(form); }

// The forms of a comma-separated list of encoding names ("utf-8,cp1252"),
// blanks around a name allowed.  False, with the name that is not known (or
// "" for a list of no name), otherwise.
bool parse_encoding_list(const char* text, form_set* forms, std::string* unknown);

// The names parse_encoding_list knows, for a message: "utf-8, utf-16le, ...".
const char* known_encoding_names();

// How a report line names the form: "UTF-16LE", "Windows-1252", ... ("ASCII"
// and "UTF-8" for the two forms a line leaves unnamed).
const char* form_label(text_form form);

// The form's name in the JSON report: "ascii", "utf8", "utf16le",
// "windows-1252", ...
const char* form_json_name(text_form form);

// Whether the form is a code page of one byte per character.
bool is_single_byte_form(text_form form);

// The converter name the Unicode library knows the code page by.
const char* code_page_converter_name(text_form form);

#endif  // PLATTERHUNT_SEARCH_ENCODINGS_H_
