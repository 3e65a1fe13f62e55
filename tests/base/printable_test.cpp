/*
 * Runs printable over pairs of raw text and expected display form. Tabs, line breaks and
 * backslashes become short escapes, other unprintable, invalid or layout-changing bytes become
 * \xNN, and ordinary UTF-8 stays as it is.
 */
#include "base/printable.h"

#include <gtest/gtest.h>

TEST(printable, evidence_text_is_shown_as_it_is_or_escaped) {
  const struct {
    // Some literals below are split because \x takes in every hex digit that follows: \xae before
    // fdp would swallow the f.
    const char* text;
    const char* shown;
  } cases[] = {
      {"report.docx", "report.docx"},
      {"caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"a\\b\tc\nd\re", "a\\\\b\\tc\\nd\\re"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},
      {"bad \xff\xc3(", "bad \\xff\\xc3("},
      // A right-to-left override would show "report\u202efdp.exe" as
      // "reportexe.pdf".
      {"report\xe2\x80\xae" "fdp.exe", "report\\xe2\\x80\\xae" "fdp.exe"},
      {"\xe2\x80\x8f\xe2\x81\xa6x\xe2\x81\xa9\xd8\x9c", "\\xe2\\x80\\x8f\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xd8\\x9c"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\xe2\\x80\\xa8two\\xe2\\x80\\xa9"},
      // Neighbours of those ranges are ordinary characters.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}
