#include "passes/range_scan.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/console.h"
#include "passes/look_ahead.h"
#include "passes/progress.h"
#include "passes/stop_signals.h"

namespace {

// Finds held back for whole cylinders take at most this much memory; past
// it they are told at once, and a stop says from where in its cylinder.
constexpr std::size_t kMaxHeldBytes = 64u << 20;

std::uint64_t sectors_per_cylinder(const disk_geometry& geometry) {
  return static_cast<std::uint64_t>(geometry.heads) * geometry.sectors_per_track;
}

// Tells every complete find of the cylinders that are done (all of them
// when `all`, or when the held finds grow too large), and notes where a
// stop would go on from.  The stop signals wait meanwhile, so that the
// place noted and the finds told always agree.
void release(stream_scan* scan, const disk_geometry& geometry, bool all, const find_sink& sink,
             decoded_pass* decoding) {
  const std::uint64_t per_cylinder = std::max<std::uint64_t>(sectors_per_cylinder(geometry), 1);
  const std::uint64_t complete = stream_scan_complete_lba(scan);
  std::uint64_t below = complete / per_cylinder * per_cylinder;
  if (all || stream_scan_held_bytes(scan) > kMaxHeldBytes) below = complete;
  const stop_signals_held held = hold_stop_signals();
  if (decoding != nullptr) {
    // The containers that start in the sectors told are searched as they
    // come, their finds after their sector's own.
    decoding_sink with_decoding{decoding, &sink};
    release_stream_finds(scan, below, sink_with_decoding(&with_decoding));
    finish_decoding_sink(&with_decoding);
  } else {
    release_stream_finds(scan, below, sink);
  }
  const std::uint64_t next = stream_scan_next_lba(scan);
  note_search_reached(static_cast<std::uint16_t>(next / per_cylinder), next % per_cylinder);
  release_stop_signals(held);
}

// The bytes that follow the range on the disk, as far as an occurrence
// that starts in it may reach: none past the disk's last cylinder.  A
// failure to read them is said in a warning.
std::vector<unsigned char> bytes_past_range(physical_disk* disk, const disk_geometry& geometry,
                                            const cylinder_range& range, std::size_t reach) {
  std::vector<unsigned char> past;
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  if (reach == 0 || track_bytes == 0 || range.end + 1 >= geometry.cylinders) return past;
  std::uint16_t cylinder = static_cast<std::uint16_t>(range.end + 1);
  std::uint16_t head = 0;
  while (past.size() < reach && cylinder < geometry.cylinders) {
    const std::uint32_t wanted = static_cast<std::uint32_t>((reach - past.size()) / track_bytes + 1);
    track_view view{};
    const APIRET rc = view_tracks(disk, cylinder, head, wanted, &view);
    if (rc != NO_ERROR) {
      console_printf(
          "Warning: The track after the range, c:h:s %d:%d:1, cannot be read (rc = 0x%04x): an "
          "occurrence that starts in the range's last bytes and runs on into it is not found\n",
          cylinder, head, rc);
      break;
    }
    const std::size_t take = std::min<std::size_t>(reach - past.size(),
                                                   std::size_t{view.tracks} * track_bytes);
    past.insert(past.end(), view.bytes, view.bytes + take);
    const std::uint64_t next = static_cast<std::uint64_t>(head) + view.tracks;
    cylinder = static_cast<std::uint16_t>(cylinder + next / geometry.heads);
    head = static_cast<std::uint16_t>(next % geometry.heads);
  }
  return past;
}

// Feeds the stream a piece the look-ahead found clean: its first bytes, so
// that the seam with the piece before and the context of a find at its end
// are the disk's, then its last bytes for the piece after, and passes over
// the rest.
bool pass_clean_piece(stream_scan* scan, const look_ahead_plan& plan, const unsigned char* head,
                      const unsigned char* tail, match_tracker* tracker, std::string* error) {
  if (!scan_stream_piece(scan, head, plan.head_bytes, tracker, error)) return false;
  skip_stream_bytes(scan,
                    static_cast<std::size_t>(plan.piece_bytes - plan.head_bytes - plan.tail_bytes),
                    tracker);
  return scan_stream_piece(scan, tail, plan.tail_bytes, tracker, error);
}

range_outcome scan_tracks(stream_scan* scan, physical_disk* disk, const disk_geometry& geometry,
                          const cylinder_range& range, match_tracker* tracker, const report& out,
                          const report_chain& chain, decoded_pass* decoding, look_ahead* ahead,
                          const look_ahead_plan& plan, track_failure* failure) {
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
  note_search_reached(cylinder, 0);
  std::string error;
  const std::uint64_t piece_tracks = ahead != nullptr ? plan.piece_bytes / track_bytes : 0;
  for (std::uint64_t done = 0; done < total;) {
    std::uint32_t wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, UINT32_MAX));
    std::uint32_t searched = 0;  // tracks searched in this turn
    if (piece_tracks != 0 && done < plan.piece_count * piece_tracks) {
      read_piece piece{};
      if (done % piece_tracks == 0 && take_read_piece(ahead, done / piece_tracks, &piece)) {
        if (piece.clean) {
          if (!pass_clean_piece(scan, plan, piece.head, piece.tail, tracker, &error)) break;
          if (!piece.container_starts->empty())
            count_container_starts(decoding, *piece.container_starts);
        } else if (!scan_stream_piece(scan, piece.head, static_cast<std::size_t>(plan.piece_bytes),
                                      tracker, &error)) {
          break;
        }
        searched = static_cast<std::uint32_t>(piece_tracks);
      } else {
        // The run reads the piece itself, and no further.
        wanted = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(wanted, piece_tracks - done % piece_tracks));
      }
    }
    if (searched == 0) {
      track_view view{};
      const APIRET rc = view_tracks(disk, cylinder, head, wanted, &view);
      if (rc != NO_ERROR) {
        progress_end(&progress);
        // What was read is searched to its end; what follows cannot be.
        if (!finish_stream_scan(scan, nullptr, 0, tracker, &error)) break;
        release(scan, geometry, true, sink, decoding);
        *failure = track_failure{cylinder, head, geometry.sectors_per_track, rc};
        return chain.stopped ? range_outcome::stopped : range_outcome::read_failed;
      }
      if (!scan_stream_piece(scan, view.bytes, static_cast<std::size_t>(view.tracks) * track_bytes,
                             tracker, &error))
        break;
      searched = view.tracks;
    }
    release(scan, geometry, false, sink, decoding);
    if (decoding != nullptr && !decoding->error.empty()) {
      error = decoding->error;
      break;
    }
    if (chain.stopped) {
      progress_end(&progress);
      return range_outcome::stopped;
    }
    done += searched;
    const std::uint64_t next = static_cast<std::uint64_t>(head) + searched;
    cylinder = static_cast<std::uint16_t>(cylinder + next / geometry.heads);
    head = static_cast<std::uint16_t>(next % geometry.heads);
    // The last track read was on the cylinder before the next one's start
    // when the piece ended with a cylinder.
    const std::uint16_t last = head == 0 ? static_cast<std::uint16_t>(cylinder - 1) : cylinder;
    progress_tracks_done(&progress, searched, last);
  }
  progress_end(&progress);
  if (error.empty()) {
    // An occurrence that starts in the range is found wherever it ends.
    const std::vector<unsigned char> past =
        bytes_past_range(disk, geometry, range, stream_scan_reach(scan));
    if (finish_stream_scan(scan, past.data(), past.size(), tracker, &error))
      release(scan, geometry, true, sink, decoding);
    if (decoding != nullptr && !decoding->error.empty()) error = decoding->error;
  }
  if (!error.empty()) {
    console_printf("Error: The keyword search failed: %s\n", error.c_str());
    return range_outcome::failed;
  }
  if (chain.stopped) return range_outcome::stopped;
  note_search_complete();
  return range_outcome::complete;
}

}  // namespace

range_outcome scan_cylinder_range(stream_scan* scan, physical_disk* disk,
                                  const disk_geometry& geometry, const cylinder_range& range,
                                  match_tracker* tracker, const report& out,
                                  const report_chain& chain, decoded_pass* decoding,
                                  const matcher* finder, std::uint64_t disk_bytes,
                                  track_failure* failure) {
  look_ahead_plan plan{};
  look_ahead* ahead = nullptr;
  bool side_by_side = false;
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  const std::uint64_t range_tracks =
      static_cast<std::uint64_t>(range.end - range.start + 1) * geometry.heads;
  if (finder != nullptr && stream_scan_can_skip(scan) &&
      disk_reads_side_by_side(disk, &side_by_side) == NO_ERROR && side_by_side &&
      plan_look_ahead(*finder, sector_lba(geometry, range.start, 0, 0) * kSectorSize, disk_bytes,
                      track_bytes, range_tracks, stream_scan_reach(scan), kContextBytes,
                      &plan)) {
    // Without /DECODE the containers are only counted: their starts are
    // handed over with a clean piece.
    plan.patterns = &stream_scan_patterns(scan);
    plan.starts_counted_apart = decoding != nullptr && decoding->count_only;
    ahead = start_look_ahead(disk, plan);
    // A read-ahead that only copies out of the page cache would get in the
    // look-ahead's way (before the first read, which starts it).
    if (ahead != nullptr) expect_light_disk_search(disk);
  }
  const range_outcome outcome = scan_tracks(scan, disk, geometry, range, tracker, out, chain,
                                            decoding, ahead, plan, failure);
  stop_look_ahead(ahead);
  return outcome;
}
