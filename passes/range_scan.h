// Reading the cylinder range: every track of it, in pieces of many tracks,
// handed to the stream scan, with the status line and the place a stop
// would go on from kept up to date.
#ifndef PLATTERHUNT_PASSES_RANGE_SCAN_H_
#define PLATTERHUNT_PASSES_RANGE_SCAN_H_

#include <cstdint>

#include "passes/decoded_pass.h"
#include "disk/physical_disk.h"
#include "report/report.h"
#include "report/report_chain.h"
#include "search/stream_scan.h"

struct cylinder_range {
  std::int32_t start;
  std::int32_t end;
};

// How reading the range ended.
enum class range_outcome {
  complete,     // every track was read and searched
  read_failed,  // a track could not be read: `*failure` says which, every find before it told
  failed,       // the search failed, after an "Error: " line
  stopped,      // the reports stopped the run, after their "Error: " line
};

// Reads and searches every track of `range` with `scan` (prepared and not
// begun), handing the finds to `out`; with `decoding` (or null), the
// containers that start in the range too.  With `finder` (the scan's
// matcher, or null) and a disk of `disk_bytes` that reads side by side, a
// second thread reads ahead and the run passes over the pieces in which
// nothing starts (look_ahead.h).
range_outcome scan_cylinder_range(stream_scan* scan, physical_disk* disk,
                                  const disk_geometry& geometry, const cylinder_range& range,
                                  match_tracker* tracker, const report& out,
                                  const report_chain& chain, decoded_pass* decoding,
                                  const matcher* finder, std::uint64_t disk_bytes,
                                  track_failure* failure);

#endif  // PLATTERHUNT_PASSES_RANGE_SCAN_H_
