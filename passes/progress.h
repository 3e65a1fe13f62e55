// Progress of a long scan, shown in the console's status line when standard
// error is a terminal: the cylinder being read, percent done, throughput and
// time left, refreshed a few times a second at most.
#ifndef PLATTERHUNT_PASSES_PROGRESS_H_
#define PLATTERHUNT_PASSES_PROGRESS_H_

#include <cstdint>

struct progress_meter {
  bool enabled;
  std::int32_t start_cylinder;
  std::int32_t end_cylinder;
  std::uint32_t heads;
  std::uint32_t track_bytes;  // bytes scanned per track
  std::uint64_t tracks_done;
  double started;    // seconds, monotonic clock
  double last_draw;  // seconds; negative before the first draw
};

void progress_begin(progress_meter* meter, bool enabled, std::int32_t start_cylinder,
                    std::int32_t end_cylinder, std::uint32_t heads, std::uint32_t track_bytes);

// Counts `tracks` more tracks read, the last of them on `cylinder`, and
// redraws the status line when it is due.  Call it only between pieces of
// tracks, when no report line is open.
void progress_tracks_done(progress_meter* meter, std::uint32_t tracks, std::uint16_t cylinder);

// Takes the status line away for good.
void progress_end(progress_meter* meter);

// The status text for the given state; `elapsed` in seconds.
void format_progress(const progress_meter& meter, std::uint16_t cylinder, double elapsed,
                     char* text, std::size_t size);

#endif  // PLATTERHUNT_PASSES_PROGRESS_H_
