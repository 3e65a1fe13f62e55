#include "search/string_scan.h"

#include "base/geometry.h"

namespace {

// Hands the open report line, with its count, to the report.
void close_report_line(const unsigned char* track, const keyword& word, match_tracker* tracker,
                       const report& out) {
  const string_find find{
      sector_location{tracker->last_cylinder, tracker->last_head, tracker->last_sector_index},
      &word,
      text_form::ascii,
      tracker->repeat_count,
      tracker->report_ordinal,
      track + static_cast<std::size_t>(tracker->last_sector_index) * kSectorSize};
  out.string_found(out.state, find);
}

void open_report_line(std::uint16_t cylinder, std::uint16_t head, std::uint32_t sector_index,
                      match_tracker* tracker) {
  tracker->has_last = true;
  tracker->last_cylinder = cylinder;
  tracker->last_head = head;
  tracker->last_sector_index = sector_index;
  tracker->found = true;
  tracker->report_ordinal += 1;
  tracker->repeat_count = 1;
}

}  // namespace

void scan_track_for_string(const unsigned char* track, std::uint32_t track_length,
                           std::uint16_t cylinder, std::uint16_t head, const keyword& word,
                           const string_matcher& matcher, match_tracker* tracker,
                           const report& out) {
  tracker->repeat_count = 0;
  for (std::size_t position = next_match(matcher, track, track_length, 0); position != kNoMatch;
       position = next_match(matcher, track, track_length, position + 1)) {
    const std::uint32_t sector_index = static_cast<std::uint32_t>(position / kSectorSize);
    if (tracker->has_last && tracker->last_cylinder == cylinder && tracker->last_head == head &&
        tracker->last_sector_index == sector_index) {
      tracker->repeat_count += 1;
      continue;
    }
    if (tracker->repeat_count > 0) close_report_line(track, word, tracker, out);
    open_report_line(cylinder, head, sector_index, tracker);
  }
  // A report line never stays open past its track.
  if (tracker->repeat_count > 0) {
    close_report_line(track, word, tracker, out);
    tracker->repeat_count = 0;
  }
}
