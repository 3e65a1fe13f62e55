/*
 * Searches an inclusive range of cylinders by walking the disk track by track and feeding each run
 * of bytes to one stream scan. Finds go out through the report's sink, and the report chain's
 * stopped flag is polled between pieces to end early. The scan must be begun before the first
 * piece and finished after the last.
 */
#include "cli/range_scan.h"

#include <algorithm>
#include <string>

#include "base/console.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"

namespace {

// Every cylinder before the one that holds the first sector whose finds
// are not all told is done: a stop goes on from there.
void note_reached(const stream_scan* scan, const disk_geometry& geometry) {
  const std::uint64_t per_cylinder =
      static_cast<std::uint64_t>(geometry.heads) * geometry.sectors_per_track;
  // With 16 heads and 63 sectors a cylinder holds 1008 sectors, so a next LBA of 2500 notes
  // cylinder 2. The divisor is nonzero because the calling loop runs only when heads and sectors
  // are.
  note_search_reached(static_cast<std::uint16_t>(stream_scan_next_lba(scan) / per_cylinder));
}

}  // namespace

range_outcome scan_cylinder_range(stream_scan* scan, physical_disk* disk,
                                  const disk_geometry& geometry, const cylinder_range& range,
                                  match_tracker* tracker, const report& out,
                                  const report_chain& chain, track_failure* failure) {
  progress_meter progress;
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  progress_begin(&progress, console_has_status_line(), range.start, range.end, geometry.heads,
                 track_bytes);
  begin_stream_scan(scan, geometry, sector_lba(geometry, range.start, 0, 0));
  const find_sink sink = sink_of(out);
  // Tracks without sectors hold nothing to read.
  const std::uint64_t total =
      track_bytes == 0 ? 0
                       : static_cast<std::uint64_t>(range.end - range.start + 1) * geometry.heads;
  std::uint16_t cylinder = static_cast<std::uint16_t>(range.start);
  std::uint16_t head = 0;
  note_search_reached(cylinder);
  for (std::uint64_t done = 0; done < total;) {
    // The 64-bit remainder is capped to fit the 32-bit request; later rounds ask for the rest.
    const std::uint32_t wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, UINT32_MAX));
    track_view view{};
    const APIRET rc = view_tracks(disk, cylinder, head, wanted, &view);
    if (rc != NO_ERROR) {
      progress_end(&progress);
      finish_stream_scan(scan, tracker, sink);
      *failure = track_failure{cylinder, head, geometry.sectors_per_track, rc};
      // The stop flag is read after the scan is finished, and a stop outranks the read failure.
      return chain.stopped ? range_outcome::stopped : range_outcome::read_failed;
    }
    std::string error;
    if (!scan_stream_piece(scan, view.bytes, static_cast<std::size_t>(view.tracks) * track_bytes,
                           tracker, sink, &error)) {
      console_printf("Error: The keyword search failed: %s\n", error.c_str());
      return range_outcome::failed;
    }
    if (chain.stopped) {
      progress_end(&progress);
      return range_outcome::stopped;
    }
    done += view.tracks;
    // Advances by the tracks returned, not those wanted. With 16 heads, 22 tracks from cylinder 5,
    // head 10 give next = 32: cylinder 7, head 0, so last is 6.
    const std::uint64_t next = static_cast<std::uint64_t>(head) + view.tracks;
    cylinder = static_cast<std::uint16_t>(cylinder + next / geometry.heads);
    head = static_cast<std::uint16_t>(next % geometry.heads);
    // The last track read was on the cylinder before the next one's start
    // when the piece ended with a cylinder.
    const std::uint16_t last = head == 0 ? static_cast<std::uint16_t>(cylinder - 1) : cylinder;
    note_reached(scan, geometry);
    progress_tracks_done(&progress, view.tracks, last);
  }
  progress_end(&progress);
  finish_stream_scan(scan, tracker, sink);
  if (chain.stopped) return range_outcome::stopped;
  // Reached also when the total is zero and nothing was read.
  note_search_complete();
  return range_outcome::complete;
}
