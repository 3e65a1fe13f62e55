// A keyword search as the stream scan (stream_scan.h) takes it: the byte
// patterns of a keyword set, and the matcher that finds them.
#ifndef PLATTERHUNT_SEARCH_KEYWORD_SEARCH_H_
#define PLATTERHUNT_SEARCH_KEYWORD_SEARCH_H_

#include <cstddef>
#include <string>

#include "search/keywords.h"
#include "search/matcher.h"
#include "search/stream_scan.h"

// Memory the compiled keywords may take, at most: a list that would take
// more is refused before the disk is opened.
constexpr std::size_t kMaxKeywordDatabaseBytes = std::size_t{96} << 20;

// The patterns of `set` (finished), which must outlive the table, by their
// numbers in the set; with `containers`, the signatures of compressed
// containers after them (containers.h), looked for in the same pass.
pattern_table keyword_patterns(const keyword_set& set, bool containers = false);

// The matcher for the patterns of `set` (and, with `containers`, the
// container signatures): this program's own vector scan for a single
// pattern when `own_engine_for_one`, Vectorscan otherwise; none is needed
// for patterns of no bytes alone.  False, with the engine's reason, when it
// cannot be prepared.
bool make_keyword_matcher(const keyword_set& set, bool own_engine_for_one, matcher* out,
                          std::string* error, bool containers = false);

#endif  // PLATTERHUNT_SEARCH_KEYWORD_SEARCH_H_
