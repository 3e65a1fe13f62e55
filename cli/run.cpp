#include "cli/run.h"

#include <cstdio>
#include <cstdlib>

#include "base/console.h"
#include "cli/privileges.h"
#include "cli/progress.h"
#include "disk/physical_disk.h"
#include "search/human_report.h"
#include "search/match_tracker.h"
#include "search/signature_scan.h"
#include "search/string_scan.h"

static_assert(kMaxPatternLength + 1 == kArgumentBufferSize,
              "every pattern the command line can give fits the matcher");

namespace {

struct cylinder_range {
  std::int32_t start;
  std::int32_t end;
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

// Reads and scans every track of the range.  Returns 0, or -1 after
// reporting the first read that failed.
int scan_cylinder_range(const search_options& options, const keyword& word, physical_disk* disk,
                        const disk_geometry& geometry, const cylinder_range& range,
                        unsigned char* track_buffer, std::uint32_t track_bytes,
                        match_tracker* tracker, const report& out) {
  progress_meter progress;
  const std::uint32_t scanned_bytes = geometry.sectors_per_track * kSectorSize;
  progress_begin(&progress, console_is_terminal(), range.start, range.end, geometry.heads,
                 scanned_bytes);
  string_matcher matcher;
  prepare_string_matcher(options.pattern, options.pattern_length, &matcher);
  // The counter is 16 bits wide; the range checks keep end below 65535, so
  // it always gets past end.
  for (std::uint16_t cylinder = static_cast<std::uint16_t>(range.start);
       static_cast<std::int32_t>(cylinder) <= range.end; ++cylinder) {
    for (std::uint16_t head = 0; head < geometry.heads; ++head) {
      const APIRET rc = read_track(disk, cylinder, head, track_buffer, track_bytes);
      if (rc != NO_ERROR) {
        out.track_failed(out.state, track_failure{cylinder, head, geometry.sectors_per_track, rc});
        return -1;
      }
      if (options.string_given)
        scan_track_for_string(track_buffer, scanned_bytes, cylinder, head, word, matcher, tracker,
                              out);
      else
        scan_track_for_signature(track_buffer, scanned_bytes, cylinder, head, tracker, out);
      // Report lines never stay open past their track's scan.
      progress_track_done(&progress, cylinder);
    }
  }
  progress_end(&progress);
  return 0;
}

}  // namespace

std::uint32_t compute_track_bytes(std::uint16_t sectors_per_track) {
  const std::uint32_t bytes = sectors_per_track * kSectorSize;
  return (bytes & 0xFFFFu) == 0 ? bytes + 1 : bytes;
}

int run_search(const search_options& options) {
  const char disk_char = options.disk_designator[0];
  privilege_target target;
  if (int status = find_privilege_target(&target)) return status;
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
  unsigned char* track_buffer = static_cast<unsigned char*>(std::malloc(track_bytes));
  if (track_buffer == nullptr) {
    console_printf("Error: Unable to allocate a track buffer of %u bytes\n", track_bytes);
    return 1;
  }
  build_track_layout(&disk, geometry.sectors_per_track);

  const keyword word{options.pattern, options.pattern_length, 0};
  match_tracker tracker{};
  int status = scan_cylinder_range(options, word, &disk, geometry, range, track_buffer,
                                   track_bytes, &tracker, out);
  std::free(track_buffer);
  if (status != 0) return status;
  out.search_finished(out.state, search_verdict{options.string_given ? search_mode::string
                                                                     : search_mode::signature,
                                                tracker.found, &word});
  return tracker.found ? 0 : 1;
}
