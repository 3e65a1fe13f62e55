#include "cli/run.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/console.h"
#include "cli/keyword_list.h"
#include "cli/privileges.h"
#include "cli/progress.h"
#include "disk/physical_disk.h"
#include "search/human_report.h"
#include "search/keywords.h"
#include "search/match_tracker.h"
#include "search/signature_scan.h"
#include "search/string_match.h"
#include "search/string_scan.h"

static_assert(kMaxPatternLength + 1 == kArgumentBufferSize,
              "every pattern the command line can give fits the matcher");

namespace {

struct cylinder_range {
  std::int32_t start;
  std::int32_t end;
};

// What the run searches with: in string mode the keywords and the scan
// prepared for them.
struct search_setup {
  bool string_mode;
  keyword_set keywords;
  string_scan* scan;  // string mode only
};

// Settles the range from the options and the geometry.  Returns 0 or the
// exit status 1 after printing why the range is refused.
int settle_cylinder_range(const search_options& options, const disk_geometry& geometry,
                          cylinder_range* range) {
  range->start = options.start_given ? options.start_cylinder : 0;
  if (!options.end_given) {
    range->end = static_cast<std::int32_t>(geometry.cylinders) - 1;
  } else {
    range->end = options.end_cylinder;
    if (range->end >= static_cast<std::int32_t>(geometry.cylinders)) {
      console_puts("Error: End cylinder is beyond last on disk\n");
      return 1;
    }
  }
  if (range->start < 0) {
    console_puts("Error: Start cylinder is below 0\n");
    return 1;
  }
  if (range->start > range->end) {
    console_puts("Error: Start cylinder is higher than end cylinder\n");
    return 1;
  }
  return 0;
}

// Reads the keywords and prepares their scan.  Returns 0, or the exit
// status 1 after an "Error: " line.
int prepare_search(const search_options& options, search_setup* setup) {
  setup->string_mode = string_search_given(options);
  setup->scan = nullptr;
  if (!setup->string_mode) return 0;
  if (int status = gather_keywords(options, &setup->keywords)) return status;
  std::string error;
  setup->scan = prepare_string_scan(setup->keywords, true, &error);
  if (setup->scan == nullptr) {
    console_printf("Error: The keywords cannot be prepared for the search: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

void fail_engine(const std::string& error) {
  console_printf("Error: The keyword search failed: %s\n", error.c_str());
}

// Hands every find not yet handed over to the report, once no more bytes
// will come.  False after an "Error: " line.
bool finish_scan(search_setup* setup, match_tracker* tracker, const report& out) {
  if (!setup->string_mode) return true;
  std::string error;
  if (finish_string_scan(setup->scan, tracker, out, &error)) return true;
  fail_engine(error);
  return false;
}

// Scans a piece of `tracks` whole tracks from cylinder:head on.  False after
// an "Error: " line.
bool scan_piece(search_setup* setup, const track_view& view, const disk_geometry& geometry,
                std::uint16_t cylinder, std::uint16_t head, match_tracker* tracker,
                const report& out) {
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  if (setup->string_mode) {
    std::string error;
    if (scan_tracks_for_string(setup->scan, view.bytes,
                               static_cast<std::size_t>(view.tracks) * track_bytes, tracker, out,
                               &error))
      return true;
    fail_engine(error);
    return false;
  }
  for (std::uint32_t i = 0; i < view.tracks; ++i) {
    scan_track_for_signature(view.bytes + static_cast<std::size_t>(i) * track_bytes, track_bytes,
                             cylinder, head, tracker, out);
    if (++head == geometry.heads) {
      head = 0;
      ++cylinder;
    }
  }
  return true;
}

// Reads and scans every track of the range, in pieces of many tracks.
// Returns 0, or -1 after reporting the first track that could not be read
// (every find before it reported first).
int scan_cylinder_range(search_setup* setup, physical_disk* disk, const disk_geometry& geometry,
                        const cylinder_range& range, match_tracker* tracker, const report& out) {
  progress_meter progress;
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  progress_begin(&progress, console_is_terminal(), range.start, range.end, geometry.heads,
                 track_bytes);
  if (setup->string_mode)
    begin_string_scan(setup->scan, geometry, sector_lba(geometry, range.start, 0, 0));
  // Tracks without sectors hold nothing to read.
  const std::uint64_t total =
      track_bytes == 0 ? 0
                       : static_cast<std::uint64_t>(range.end - range.start + 1) * geometry.heads;
  std::uint16_t cylinder = static_cast<std::uint16_t>(range.start);
  std::uint16_t head = 0;
  for (std::uint64_t done = 0; done < total;) {
    const std::uint32_t wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, UINT32_MAX));
    track_view view{};
    const APIRET rc = view_tracks(disk, cylinder, head, wanted, &view);
    if (rc != NO_ERROR) {
      progress_end(&progress);
      if (!finish_scan(setup, tracker, out)) return -1;
      out.track_failed(out.state, track_failure{cylinder, head, geometry.sectors_per_track, rc});
      return -1;
    }
    if (!scan_piece(setup, view, geometry, cylinder, head, tracker, out)) return -1;
    done += view.tracks;
    const std::uint64_t next = static_cast<std::uint64_t>(head) + view.tracks;
    cylinder = static_cast<std::uint16_t>(cylinder + next / geometry.heads);
    head = static_cast<std::uint16_t>(next % geometry.heads);
    // The last track read was on the cylinder before the next one's start
    // when the piece ended with a cylinder.
    progress_tracks_done(&progress, view.tracks,
                         head == 0 ? static_cast<std::uint16_t>(cylinder - 1) : cylinder);
  }
  progress_end(&progress);
  return finish_scan(setup, tracker, out) ? 0 : -1;
}

// The run once the search is prepared.
int run_prepared(const search_options& options, const privilege_target& target,
                 search_setup* setup) {
  const char disk_char = options.disk_designator[0];
  physical_disk disk;
  APIRET rc = open_physical_disk(options.disk_designator, &disk);
  if (rc != NO_ERROR) {
    console_printf("Error: DosPhysicalDisk rc = 0x%08x\n", rc);
    return 1;
  }
  disk_geometry geometry;
  rc = query_disk_geometry(&disk, &geometry);
  if (rc != NO_ERROR) {
    console_printf(
        "Error: Unable to obtain physical disk %c parameters rc "
        "0x%08x\n",
        disk_char, rc);
    return 1;
  }
  // The disk is open and measured: nothing from here on needs root.
  if (int status = give_up_root(target)) return status;
  human_report_state human{options.dump_sectors};
  const report out = make_human_report(&human);
  out.disk_measured(out.state, disk_description{disk_char, geometry});
  if (geometry.sectors_per_track > kTrackLayoutMaxSectors) {
    console_printf(
        "Error: %d sectors per track do not fit a track read of at "
        "most %d sectors\n",
        geometry.sectors_per_track, kTrackLayoutMaxSectors);
    return 1;
  }
  cylinder_range range;
  if (int status = settle_cylinder_range(options, geometry, &range)) return status;

  const std::uint32_t track_bytes = compute_track_bytes(geometry.sectors_per_track);
  out.search_started(out.state, search_plan{disk_char, track_bytes, range.start, range.end});
  build_track_layout(&disk, geometry.sectors_per_track);

  match_tracker tracker{};
  if (int status = scan_cylinder_range(setup, &disk, geometry, range, &tracker, out)) return status;
  const keyword_set& keywords = setup->keywords;
  out.search_finished(
      out.state,
      search_verdict{setup->string_mode ? search_mode::string : search_mode::signature,
                     tracker.found, keywords.words.data(),
                     static_cast<std::uint32_t>(keywords.words.size()),
                     setup->string_mode ? string_scan_tallies(setup->scan) : nullptr,
                     options.strings_given, options.utf16_given});
  return tracker.found ? 0 : 1;
}

}  // namespace

std::uint32_t compute_track_bytes(std::uint16_t sectors_per_track) {
  const std::uint32_t bytes = sectors_per_track * kSectorSize;
  return (bytes & 0xFFFFu) == 0 ? bytes + 1 : bytes;
}

int run_search(const search_options& options) {
  privilege_target target;
  if (int status = find_privilege_target(&target)) return status;
  search_setup setup;
  int status = prepare_search(options, &setup);
  if (status == 0) status = run_prepared(options, target, &setup);
  free_string_scan(setup.scan);
  return status;
}
