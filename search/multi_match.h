// Many byte patterns searched at once through Vectorscan's literal compiler,
// one block of bytes at a time: literals (ASCII letters match in either
// case; every other byte only equals itself), and keyword spellings
// (spellings.h) through the literals of their anchors.  Every occurrence
// that lies wholly in the block is reported, overlapping ones included, in
// any order.  The compiled patterns may be used by several threads at once,
// each with a scratch of its own.
//
// Vectorscan 5.4.9 (Debian 12) leaves out some occurrences that end within
// the last 31 bytes of a block it is given, where the bytes around them
// hold few candidates; with 32 bytes or more after them it reports them
// all.  So each block is searched whole, and only the occurrences that end
// kSafeDistance bytes or more before its end are taken from that; its last
// stretch is searched again from a copy followed by as many bytes of
// padding, for the rest.
#ifndef PLATTERHUNT_SEARCH_MULTI_MATCH_H_
#define PLATTERHUNT_SEARCH_MULTI_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "search/matcher.h"
#include "search/spellings.h"

struct literal_pattern {
  const unsigned char* bytes;
  std::size_t length;  // at least 1, not NUL bytes alone
  std::uint32_t id;
};

// A keyword's spellings (spellings.h), found through their anchor.
struct spelled_pattern {
  const keyword_spelling* spelling;  // must outlive the matcher
  std::uint32_t id;
};

struct multi_matcher;
struct match_scratch;

// How far before the end of a block an occurrence must end for the engine
// to be trusted with it.
constexpr std::size_t kSafeDistance = 64;

// Compiles the patterns.  Null, with the engine's reason in `*error`, when
// they cannot be compiled or the processor lacks what the engine needs.
multi_matcher* compile_multi_matcher(const literal_pattern* patterns, std::size_t count,
                                     std::string* error);

// Compiles literals and spelled patterns together: each spelling's anchor
// literals go to the literal compiler, and the bytes around an anchor that
// is found are matched against the rest of its spelling.  Null, with the
// reason, when they cannot be compiled or the database would be larger
// than `max_database_bytes`.
multi_matcher* compile_keyword_matcher(const literal_pattern* patterns, std::size_t count,
                                       const spelled_pattern* spelled, std::size_t spelled_count,
                                       std::size_t max_database_bytes, std::string* error);

// Working memory for one thread's searches with `matcher`; null when out of
// memory.
match_scratch* new_match_scratch(const multi_matcher* matcher, std::string* error);

// Searches one block.  False, with the reason, when the engine fails.
bool multi_match_block(const multi_matcher* matcher, match_scratch* scratch,
                       const unsigned char* bytes, std::size_t length, const match_sink& sink,
                       std::string* error);

void free_match_scratch(match_scratch* scratch);
void free_multi_matcher(multi_matcher* matcher);

// The patterns compiled as a matcher (matcher.h), worth two threads on a
// large block.  False, with the engine's reason, when they cannot be.
bool make_literal_set_matcher(const literal_pattern* patterns, std::size_t count, matcher* out,
                              std::string* error);

// The same for compile_keyword_matcher.
bool make_keyword_set_matcher(const literal_pattern* patterns, std::size_t count,
                              const spelled_pattern* spelled, std::size_t spelled_count,
                              std::size_t max_database_bytes, matcher* out, std::string* error);

#endif  // PLATTERHUNT_SEARCH_MULTI_MATCH_H_
