#include "cli/decoded_pass.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cli/stop_signals.h"
#include "search/record_fixups.h"

namespace {

// Bytes read from the disk at a time for the decoders.
constexpr std::size_t kWindowBytes = 256 << 10;

// Fills the window with as much of the disk from `start` on as can be read
// there: where a read fails, smaller reads find where the readable bytes
// end.
void read_window(decoded_pass* pass, std::uint64_t start) {
  std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kWindowBytes, pass->disk_bytes - start));
  pass->window_start = start;
  pass->window_length = 0;
  while (want > 0) {
    if (read_disk_bytes(pass->disk, start, pass->window.data(), want) == NO_ERROR) {
      pass->window_length = want;
      return;
    }
    if (want <= kSectorSize) return;
    want = std::max<std::size_t>(kSectorSize, want / 8);
  }
}

// Fills the window so that it holds `offset`, from the start of an MFT
// record that may hold it on, with every whole record's own bytes put back
// (record_fixups.h).  False when `offset` cannot be read.
bool fill_window(decoded_pass* pass, std::uint64_t offset) {
  // Taken when the first container is read, not before: a disk without
  // containers should not pay for it.
  if (pass->window.size() < kWindowBytes) pass->window.resize(kWindowBytes);
  const std::uint64_t sector_start = offset - offset % kSectorSize;
  const std::uint64_t look_back =
      offset - sector_start +
      std::min<std::uint64_t>(sector_start, kMaxMftRecordBytes - kSectorSize);
  read_window(pass, offset - look_back);
  // A sector before `offset` that cannot be read does not keep it unread.
  if (pass->window_length <= look_back && look_back > 0) read_window(pass, offset);
  if (pass->window_start + pass->window_length <= offset) return false;
  restore_mft_records(pass->window.data(), pass->window_length, pass->window_start);
  return true;
}

std::size_t read_for_decoder(void* state, std::uint64_t offset, std::size_t want,
                             const unsigned char** data) {
  decoded_pass* pass = static_cast<decoded_pass*>(state);
  if (offset >= pass->disk_bytes) return 0;
  if (offset < pass->window_start || offset >= pass->window_start + pass->window_length) {
    if (!fill_window(pass, offset)) return 0;
  }
  const std::size_t at = static_cast<std::size_t>(offset - pass->window_start);
  *data = pass->window.data() + at;
  return std::min(want, pass->window_length - at);
}

void add_to_tallies(decoded_pass* pass, const container_finds& found) {
  std::uint32_t last_keyword = UINT32_MAX;
  for (const find_record& find : found.finds) {
    keyword_tally& tally = pass->tallies[find.word->index];
    tally.occurrences[static_cast<int>(find.form)] += find.occurrences[0].origin->total;
    // A container counts as one sector: the one where it starts.
    if (find.word->index != last_keyword) tally.sectors += 1;
    last_keyword = find.word->index;
  }
}

// A stop while a container is searched (hostile data may take minutes)
// goes on from its sector: the finds of the sectors before it are told,
// and the container's are not yet.
void note_stop_place(const decoded_pass& pass, std::uint64_t offset) {
  const sector_location at = sector_of_lba(pass.geometry, offset / kSectorSize);
  note_search_reached(at.cylinder,
                      std::uint64_t{at.head} * pass.geometry.sectors_per_track + at.sector_index);
}

// Searches the container that may start at byte `offset`, and tells its
// finds.
void search_and_tell(decoded_pass* pass, std::uint64_t offset, const find_sink& out) {
  std::string error;
  note_stop_place(*pass, offset);
  const stop_signals_held held = let_stop_signals_through();
  const bool searched =
      search_container(pass->searcher, byte_source{pass, read_for_decoder}, offset,
                       pass->geometry, pass->tracker, &pass->summary, &pass->found, &error);
  release_stop_signals(held);
  if (!searched) {
    if (!error.empty() && pass->error.empty()) pass->error = error;
    return;
  }
  add_to_tallies(pass, pass->found);
  for (const find_record& find : pass->found.finds) out.found(out.state, find);
}

// Searches the containers held for one sector, in the order they start (a
// sector's finds come by kind: a zip member may start before a gzip member
// that it holds).
void search_held_starts(const decoding_sink& sink) {
  decoded_pass* pass = sink.pass;
  std::sort(pass->starts.begin(), pass->starts.end());
  for (std::size_t i = 0; i < pass->starts.size() && pass->error.empty(); ++i)
    search_and_tell(pass, pass->starts[i], *sink.out);
  pass->starts.clear();
}

// A keyword line of a later sector, numbered as it was released: the held
// containers' lines come first, so it takes its number after them.
void tell_after_held_starts(const decoding_sink& sink, const find_record& find) {
  match_tracker* tracker = sink.pass->tracker;
  tracker->report_ordinal -= 1;
  search_held_starts(sink);
  find_record renumbered = find;
  tracker->report_ordinal += 1;
  renumbered.ordinal = tracker->report_ordinal;
  sink.out->found(sink.out->state, renumbered);
}

// Holds a container start until its sector's starts are all known.
void hold_start(const decoding_sink& sink, const find_record& find) {
  decoded_pass* pass = sink.pass;
  if (!pass->starts.empty() && find.lba != pass->starts_lba) search_held_starts(sink);
  pass->starts_lba = find.lba;
  for (std::uint32_t i = 0; i < find.count; ++i) pass->starts.push_back(find.occurrences[i].start);
}

void tell_with_decoding(void* state, const find_record& find) {
  const decoding_sink* sink = static_cast<const decoding_sink*>(state);
  if (find.kind == find_kind::container_start) {
    hold_start(*sink, find);
  } else if (sink->pass->starts.empty()) {
    sink->out->found(sink->out->state, find);
  } else if (find.kind == find_kind::keyword) {
    tell_after_held_starts(*sink, find);
  } else {
    search_held_starts(*sink);
    sink->out->found(sink->out->state, find);
  }
}

}  // namespace

bool start_decoded_pass(const pattern_table& patterns, const matcher& finder,
                        physical_disk* disk, const disk_geometry& geometry,
                        std::uint64_t disk_bytes, match_tracker* tracker, decoded_pass* pass,
                        std::string* error) {
  pass->searcher = new_container_searcher(patterns, finder, kDefaultDecodeLimits, error);
  if (pass->searcher == nullptr) return false;
  pass->disk = disk;
  pass->geometry = geometry;
  pass->disk_bytes = disk_bytes;
  pass->tracker = tracker;
  pass->tallies.assign(patterns.word_count, keyword_tally{});
  return true;
}

find_sink sink_with_decoding(decoding_sink* state) { return find_sink{state, tell_with_decoding}; }

void finish_decoding_sink(decoding_sink* state) {
  if (!state->pass->starts.empty()) search_held_starts(*state);
}

void end_decoded_pass(decoded_pass* pass) {
  free_container_searcher(pass->searcher);
  pass->searcher = nullptr;
}
