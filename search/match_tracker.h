// The search state of one run, kept by the scanners across tracks and read
// by the run for its verdict.
#ifndef PLATTERHUNT_SEARCH_MATCH_TRACKER_H_
#define PLATTERHUNT_SEARCH_MATCH_TRACKER_H_

#include <cstdint>

struct match_tracker {
  bool found;                    // at least one match has been reported in this run
  std::uint32_t report_ordinal;  // string finds reported so far: numbers the dump files
};

#endif  // PLATTERHUNT_SEARCH_MATCH_TRACKER_H_
