// The yardstick for every string search: a plain scan that tries every
// keyword at every position of the whole stream, written as simply as
// possible and apart from the program's own code (its own UTF-16LE
// encoding, its own letter folding).
#ifndef PLATTERHUNT_TESTS_SUPPORT_KEYWORD_ORACLE_H_
#define PLATTERHUNT_TESTS_SUPPORT_KEYWORD_ORACLE_H_

#include <cstdint>
#include <string>
#include <vector>

// One report line: a sector, a keyword (its index in the deduplicated
// list), a form (0 ASCII, 1 UTF-16LE) and how many occurrences start there.
struct oracle_find {
  std::uint64_t sector;
  std::uint32_t keyword;
  int form;
  std::uint32_t count;
  bool operator==(const oracle_find&) const = default;
};

// The keywords as the program searches them: in order, each once (ASCII
// letters in either case count as the same keyword).
std::vector<std::string> deduplicated(const std::vector<std::string>& keywords);

// UTF-16LE of UTF-8 text, by the book.
std::string oracle_utf16le(const std::string& utf8);

// Every find in `data`, sorted as the program reports them: by sector, then
// keyword, then form.  An occurrence counts when it lies wholly in `data`.
// The empty keyword occurs at every position.
std::vector<oracle_find> oracle_finds(const std::vector<unsigned char>& data,
                                      const std::vector<std::string>& keywords, bool utf16);

// The start of every occurrence of each find of oracle_finds, in the same
// order, each find's starts ascending: where the program's finds must say
// their occurrences are.
std::vector<std::vector<std::uint64_t>> oracle_starts(const std::vector<unsigned char>& data,
                                                      const std::vector<std::string>& keywords,
                                                      bool utf16);

// A find written as the report would, for messages of failed tests.
std::string describe(const oracle_find& find);

#endif  // PLATTERHUNT_TESTS_SUPPORT_KEYWORD_ORACLE_H_
