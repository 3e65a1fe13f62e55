#include "search/string_scan.h"

#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "disk/physical_disk.h"
#include "search/sector_dump.h"

static_assert(kMaxPatternLength + 1 == kArgumentBufferSize,
              "every pattern the command line can give fits the matcher");

void close_report_line(match_tracker* tracker) {
  console_printf(" %d time", static_cast<int>(tracker->repeat_count));
  if (tracker->repeat_count > 1) console_puts("s");
  console_puts("\n");
  if (tracker->failed_dump_ordinal != 0) {
    char name[kDumpNameSize];
    format_dump_name(tracker->failed_dump_ordinal, name);
    console_printf("Warning: Dump file %s not written: %s\n", name,
                   dump_failure_reason(tracker->failed_dump_error));
    tracker->failed_dump_ordinal = 0;
    tracker->failed_dump_error = 0;
  }
}

namespace {

void open_report_line(const unsigned char* track, std::uint16_t cylinder, std::uint16_t head,
                      std::uint32_t sector_index, const search_options& options,
                      match_tracker* tracker) {
  if (tracker->repeat_count > 0) close_report_line(tracker);
  tracker->has_last = true;
  tracker->last_cylinder = cylinder;
  tracker->last_head = head;
  tracker->last_sector_index = sector_index;
  tracker->found = true;
  console_printf("Info: Found \"%s\" at c:h:s %d:%d:%d",
                 reinterpret_cast<const char*>(options.pattern), cylinder, head,
                 static_cast<int>(sector_index + 1));
  tracker->report_ordinal += 1;
  if (options.dump_sectors) {
    const int error = dump_sector(tracker->report_ordinal, track + sector_index * kSectorSize);
    if (error != 0) {
      tracker->failed_dump_ordinal = tracker->report_ordinal;
      tracker->failed_dump_error = error;
    }
  }
  tracker->repeat_count = 1;
}

}  // namespace

void scan_track_for_string(const unsigned char* track, std::uint32_t track_length,
                           std::uint16_t cylinder, std::uint16_t head,
                           const search_options& options, const string_matcher& matcher,
                           match_tracker* tracker) {
  tracker->repeat_count = 0;
  for (std::size_t position = next_match(matcher, track, track_length, 0); position != kNoMatch;
       position = next_match(matcher, track, track_length, position + 1)) {
    const std::uint32_t sector_index = static_cast<std::uint32_t>(position / kSectorSize);
    if (tracker->has_last && tracker->last_cylinder == cylinder && tracker->last_head == head &&
        tracker->last_sector_index == sector_index) {
      tracker->repeat_count += 1;
      continue;
    }
    open_report_line(track, cylinder, head, sector_index, options, tracker);
  }
  if (tracker->repeat_count > 0) {
    close_report_line(tracker);
    tracker->repeat_count = 0;
  }
}
