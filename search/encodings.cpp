/*
 * Turns a comma-separated list of encoding names into a set of form bits, and a form back into the
 * names used for reports and conversion. Two constant tables drive it: one maps lower-case aliases
 * to forms, the other is indexed by the form's number. Parsing cuts out an item, trims it, looks
 * up its alias and sets its bit. The lookups by form index the second table directly, so a form
 * must be below kTextFormCount.
 */
#include "search/encodings.h"

#include <cstring>
#include <string>

namespace {

struct encoding_name {
  const char* name;  // lower case, as compared
  text_form form;
};

// Names of one form must stay next to each other: known_encoding_names groups them by comparing
// neighbours. They must be lower case, since only the caller's side is lowered before comparing.
constexpr encoding_name kNames[] = {
    {"utf-8", text_form::utf8},
    {"utf8", text_form::utf8},
    {"ascii", text_form::utf8},
    {"utf-16le", text_form::utf16le},
    {"utf16le", text_form::utf16le},
    {"utf-16be", text_form::utf16be},
    {"utf16be", text_form::utf16be},
    {"windows-1252", text_form::windows_1252},
    {"cp1252", text_form::windows_1252},
    {"windows-1250", text_form::windows_1250},
    {"cp1250", text_form::windows_1250},
    {"windows-1251", text_form::windows_1251},
    {"cp1251", text_form::windows_1251},
    {"windows-1253", text_form::windows_1253},
    {"cp1253", text_form::windows_1253},
    {"iso-8859-1", text_form::iso_8859_1},
    {"iso8859-1", text_form::iso_8859_1},
    {"latin1", text_form::iso_8859_1},
    {"latin-1", text_form::iso_8859_1},
    {"cp437", text_form::cp437},
    {"ibm437", text_form::cp437},
    {"cp850", text_form::cp850},
    {"ibm850", text_form::cp850},
};

struct form_names {
  const char* label;
  const char* json;
  // Null marks a form that is not a single-byte code page; is_single_byte_form tests just this.
  const char* converter;  // single-byte code pages
};

// By text_form.
constexpr form_names kForms[kTextFormCount] = {
    {"ASCII", "ascii", nullptr},
    {"UTF-16LE", "utf16le", nullptr},
    {"UTF-8", "utf8", nullptr},
    {"UTF-16BE", "utf16be", nullptr},
    {"Windows-1252", "windows-1252", "windows-1252"},
    {"Windows-1250", "windows-1250", "windows-1250"},
    {"Windows-1251", "windows-1251", "windows-1251"},
    {"Windows-1253", "windows-1253", "windows-1253"},
    {"ISO-8859-1", "iso-8859-1", "ISO-8859-1"},
    {"CP437", "cp437", "ibm-437"},
    {"CP850", "cp850", "ibm-850"},
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The name need not end in a NUL, as it may point into the middle of a list. `*form` is left alone
// when nothing matches.
bool form_of_name(const char* name, std::size_t length, text_form* form) {
  for (const encoding_name& known : kNames) {
    // Equal lengths keep the loop below inside both strings and rule out a mere prefix, such as
    // "utf-16" for "utf-16le".
    if (std::strlen(known.name) != length) continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) same = lower(name[i]) == known.name[i];
    if (same) {
      *form = known.form;
      return true;
    }
  }
  return false;
}

}  // namespace

// Aliases of one form set the same bit, so "utf8,ASCII" gives a single form. On failure `*forms`
// still holds the bits of the names before the bad one.
bool parse_encoding_list(const char* text, form_set* forms, std::string* unknown) {
  *forms = 0;
  const char* at = text;
  for (;;) {
    const char* comma = std::strchr(at, ',');
    const char* end = comma != nullptr ? comma : at + std::strlen(at);
    const char* first = at;
    const char* last = end;
    while (first < last && is_blank(*first)) ++first;
    while (last > first && is_blank(last[-1])) --last;
    text_form form;
    // An empty item fails too, so "utf-8," is refused with "" as the unknown name.
    if (first == last || !form_of_name(first, static_cast<std::size_t>(last - first), &form)) {
      *unknown = std::string(first, last);
      return false;
    }
    *forms |= form_bit(form);
    if (comma == nullptr) return true;
    at = comma + 1;
  }
}

const char* known_encoding_names() {
  // Each encoding by its first name in the table, the others it is known
  // by in brackets: "utf-8 (utf8, ascii), utf-16le (utf16le), ...".
  static const std::string names = [] {
    std::string text;
    for (std::size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
      // For "utf-8", "utf8", "ascii" the steps append "utf-8 (", then "utf8, ", then "ascii)"; a
      // form with one name would get no brackets.
      const bool first_of_form = i == 0 || kNames[i - 1].form != kNames[i].form;
      const bool last_of_form =
          i + 1 == sizeof kNames / sizeof kNames[0] || kNames[i + 1].form != kNames[i].form;
      if (first_of_form) {
        if (!text.empty()) text += ", ";
        text += kNames[i].name;
        if (!last_of_form) text += " (";
      } else {
        text += kNames[i].name;
        text += last_of_form ? ")" : ", ";
      }
    }
    return text;
  }();
  // The string is static and built on the first call, so the pointer stays valid for later use.
  return names.c_str();
}

const char* form_label(text_form form) { return kForms[static_cast<int>(form)].label; }

const char* form_json_name(text_form form) { return kForms[static_cast<int>(form)].json; }

bool is_single_byte_form(text_form form) {
  return kForms[static_cast<int>(form)].converter != nullptr;
}

// Null for the Unicode forms, so ask is_single_byte_form first.
const char* code_page_converter_name(text_form form) {
  return kForms[static_cast<int>(form)].converter;
}
