// The search state of one run, kept by the scanners across tracks and read
// by the run for its verdict.
#ifndef PLATTERHUNT_SEARCH_MATCH_TRACKER_H_
#define PLATTERHUNT_SEARCH_MATCH_TRACKER_H_

#include <cstdint>

struct match_tracker {
  bool found;     // at least one match has been reported in this run
  bool has_last;  // a report line has been opened (string mode)
  std::uint16_t last_cylinder;
  std::uint16_t last_head;
  std::uint32_t last_sector_index;  // 0-based within the track
  std::uint32_t repeat_count;       // matches on the open report line
  std::uint32_t report_ordinal;     // report lines opened so far
};

#endif  // PLATTERHUNT_SEARCH_MATCH_TRACKER_H_
