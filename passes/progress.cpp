/*
 * Keeps a count of the tracks scanned and turns it, with the time since progress_begin, into a
 * status line. progress_begin must fill the meter first; progress_tracks_done then counts and
 * redraws, and progress_end clears the line. Percent, speed and time left all come from the same
 * track count.
 */
#include "passes/progress.h"

#include <cstdio>
#include <ctime>

#include "base/console.h"

namespace {

constexpr double kRedrawSeconds = 0.25;

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void format_duration(double seconds, char* text, std::size_t size) {
  // Rounded to whole seconds before the split, so 59.6 shows as 1:00 and not as 0:60.
  const auto total = static_cast<unsigned long>(seconds + 0.5);
  if (total >= 3600)
    std::snprintf(text, size, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, size, "%lu:%02lu", total / 60, total % 60);
}

}  // namespace

void progress_begin(progress_meter* meter, bool enabled, std::int32_t start_cylinder,
                    std::int32_t end_cylinder, std::uint32_t heads, std::uint32_t track_bytes) {
  *meter = progress_meter{enabled, start_cylinder,      end_cylinder, heads, track_bytes,
                          0,       monotonic_seconds(), -1.0};
}

void format_progress(const progress_meter& meter, std::uint16_t cylinder, double elapsed,
                     char* text, std::size_t size) {
  // Both end cylinders count: 10 to 19 with 4 heads is 40 tracks.
  const double total_tracks =
      static_cast<double>(meter.end_cylinder - meter.start_cylinder + 1) * meter.heads;
  const double fraction =
      total_tracks > 0 ? static_cast<double>(meter.tracks_done) / total_tracks : 1.0;
  const double megabytes_per_second =
      elapsed > 0 ? static_cast<double>(meter.tracks_done) * meter.track_bytes / elapsed / 1e6
                  : 0.0;
  char left[32] = "--:--";
  // Takes the rest to go at the average pace so far: a quarter done in 30 s leaves 30 * 0.75 /
  // 0.25 = 90 s, shown as 1:30. With nothing done yet the dashes stay, which also avoids a
  // division by zero.
  if (fraction > 0 && elapsed > 0)
    format_duration(elapsed * (1.0 - fraction) / fraction, left, sizeof left);
  std::snprintf(text, size, "Cylinder %u (%d --> %d)  %5.1f%%  %.1f MB/s  %s left", cylinder,
                meter.start_cylinder, meter.end_cylinder, fraction * 100.0, megabytes_per_second,
                left);
}

void progress_tracks_done(progress_meter* meter, std::uint32_t tracks, std::uint16_t cylinder) {
  // Counted before the early returns, so tracks from calls that draw nothing still show in the
  // next line drawn.
  meter->tracks_done += tracks;
  if (!meter->enabled) return;
  const double now = monotonic_seconds();
  if (meter->last_draw >= 0 && now - meter->last_draw < kRedrawSeconds) return;
  char text[160];
  format_progress(*meter, cylinder, now - meter->started, text, sizeof text);
  // (Held back for a moment after a message, it is tried again next time.)
  if (console_draw_status(text)) meter->last_draw = now;
}

void progress_end(progress_meter* meter) {
  if (meter->enabled) console_clear_status();
}
