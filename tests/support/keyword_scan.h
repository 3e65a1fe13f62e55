// A keyword set searched as a run searches it: its patterns, the matcher
// chosen for them and the stream scan over them, for tests and fuzzers.
#ifndef PLATTERHUNT_TESTS_SUPPORT_KEYWORD_SCAN_H_
#define PLATTERHUNT_TESTS_SUPPORT_KEYWORD_SCAN_H_

#include <string>

#include "search/keyword_search.h"
#include "search/stream_scan.h"

struct keyword_scan {
  pattern_table patterns;
  matcher finder{};
  stream_scan* scan = nullptr;
  keyword_scan() = default;
  keyword_scan(const keyword_scan&) = delete;
  keyword_scan& operator=(const keyword_scan&) = delete;
  ~keyword_scan() {
    free_stream_scan(scan);
    free_matcher(&finder);
  }
};

// Finishes `set` under the first rule: each keyword's bytes as given, and
// its UTF-16LE code units when `utf16`.
inline void finish_literal_keywords(bool utf16, keyword_set* set) {
  spelling_notes notes{};
  finish_keyword_set(keyword_plan{false, utf16 ? form_bit(text_form::utf16le) : form_set{0}},
                     set, &notes);
}

// Prepares `out` for `set` (finished), which must outlive it; `own`: the
// program's own scan for a single pattern.  False, with the reason.
inline bool prepare_keyword_scan(const keyword_set& set, bool own, keyword_scan* out,
                                 std::string* error) {
  out->patterns = keyword_patterns(set);
  if (!make_keyword_matcher(set, own, &out->finder, error)) return false;
  out->scan = prepare_stream_scan(out->patterns, out->finder, error);
  return out->scan != nullptr;
}

#endif  // PLATTERHUNT_TESTS_SUPPORT_KEYWORD_SCAN_H_
