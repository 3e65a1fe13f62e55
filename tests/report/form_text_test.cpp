/*
 * Checks that text_in_form turns bytes of a given form into UTF-8 and writes those it cannot show
 * as \xNN. The first test compares a table of hand-made cases, cut characters among them; the
 * second puts all 256 byte values through seven one-byte code pages. Both use EXPECT, so one
 * failing case does not hide the others.
 */
#include "report/form_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct form_case {
  const char* what;
  text_form form;
  std::vector<unsigned char> bytes;
  // Tells which end of the bytes touches the find, and so from where two-byte units are counted:
  // with ends_at_find, 41 78 00 79 00 leaves its first byte over; with starts_at_find, 78 00 79 00
  // 41 leaves its last.
  text_edge edge;
  // Expected output, in UTF-8 whatever the form; an escaped byte adds four characters, the
  // backslash included.
  std::string text;
};

TEST(text_in_form, shows_characters_of_the_form_and_escapes_every_other_byte) {
  const std::vector<form_case> cases = {
      {"UTF-8 text", text_form::utf8, {'M', 0xC3, 0xBC, 'l'}, text_edge::starts_at_find,
       "M\xC3\xBCl"},
      {"a byte that starts no character", text_form::utf8, {'a', 0xFF, 'b'},
       text_edge::starts_at_find, "a\\xffb"},
      {"a character cut by the context's start", text_form::ascii, {0xBC, 'l', 'e'},
       text_edge::ends_at_find, "\\xbcle"},
      {"a character cut by the context's end", text_form::utf8, {'M', 0xC3},
       text_edge::starts_at_find, "M\\xc3"},
      {"UTF-16LE", text_form::utf16le, {'H', 0, 0xFC, 0, 'r', 0}, text_edge::starts_at_find,
       "H\xC3\xBCr"},
      {"UTF-16BE", text_form::utf16be, {0, 'H', 0x03, 0xA9}, text_edge::starts_at_find,
       "H\xCE\xA9"},
      {"an odd byte before a find is the context's first", text_form::utf16le,
       {0x41, 'x', 0, 'y', 0}, text_edge::ends_at_find, "\\x41xy"},
      {"an odd byte after a find is the context's last", text_form::utf16le,
       {'x', 0, 'y', 0, 0x41}, text_edge::starts_at_find, "xy\\x41"},
      {"a surrogate pair", text_form::utf16le, {0x3D, 0xD8, 0x00, 0xDE},
       text_edge::starts_at_find, "\xF0\x9F\x98\x80"},
      {"a surrogate alone", text_form::utf16le, {0x3D, 0xD8, 'a', 0}, text_edge::starts_at_find,
       "\\x3d\\xd8a"},
      {"Windows-1252", text_form::windows_1252, {0x80, 'x', 0xE9}, text_edge::starts_at_find,
       "\xE2\x82\xACx\xC3\xA9"},
      {"Windows-1253", text_form::windows_1253, {0xE1, 0xD9}, text_edge::starts_at_find,
       "\xCE\xB1\xCE\xA9"},
      {"CP437", text_form::cp437, {0x82, 0x9A}, text_edge::starts_at_find, "\xC3\xA9\xC3\x9C"},
      {"Windows-1251", text_form::windows_1251, {0xC0, 0xFF}, text_edge::starts_at_find,
       "\xD0\x90\xD1\x8F"},
      {"nothing", text_form::utf16be, {}, text_edge::ends_at_find, ""},
  };
  for (const form_case& c : cases)
    EXPECT_EQ(text_in_form(c.form, c.bytes.data(), c.bytes.size(), c.edge), c.text) << c.what;
}

// Every byte of every code page is one character of the page's table, or
// shown as \xNN: nothing is lost and nothing is made up.
TEST(text_in_form, every_byte_of_a_code_page_is_a_character_or_shown) {
  for (const text_form form :
       {text_form::windows_1252, text_form::windows_1250, text_form::windows_1251,
        text_form::windows_1253, text_form::iso_8859_1, text_form::cp437, text_form::cp850}) {
    for (int value = 0; value < 256; ++value) {
      const unsigned char byte = static_cast<unsigned char>(value);
      const std::string text = text_in_form(form, &byte, 1, text_edge::starts_at_find);
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
      // A longer result must open with a UTF-8 lead byte, its top two bits set. The limit of three
      // bytes admits the euro sign (E2 82 AC) and keeps a four-character escape from counting as a
      // character.
      const bool one_character =
          !text.empty() && text.size() <= 3 && (text.size() == 1 || (text[0] & 0xC0) == 0xC0);
      EXPECT_TRUE(one_character || text == escaped) << static_cast<int>(form) << " " << value;
      // Printable ASCII is the same in these pages, so an escape is not accepted here.
      if (value >= 0x20 && value < 0x7F) {
        EXPECT_EQ(text, std::string(1, static_cast<char>(value)));
      }
    }
  }
}

}  // namespace
