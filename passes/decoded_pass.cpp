#include "passes/decoded_pass.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "passes/stop_signals.h"
#include "search/record_fixups.h"

namespace {

// Bytes read from the disk at a time for the decoders, and for a header
// alone when containers are only counted (most are read in one such window:
// the bytes before a PDF stream, a zip member's name).
constexpr std::size_t kWindowBytes = 256 << 10;
constexpr std::size_t kCountWindowBytes = 16 << 10;

// Fills the window with as much of the disk from `start` on as can be read
// there: where a read fails, smaller reads find where the readable bytes
// end.
void read_window(decoded_pass* pass, std::uint64_t start) {
  std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(pass->window.size(), pass->disk_bytes - start));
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
  const std::size_t bytes = pass->count_only ? kCountWindowBytes : kWindowBytes;
  if (pass->window.size() < bytes) pass->window.resize(bytes);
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

// Searches the container that may start at byte `offset` into `found`;
// false when there is none there (or the search failed: `pass->error`).
bool search_one(decoded_pass* pass, std::uint64_t offset, container_finds* found) {
  std::string error;
  note_stop_place(*pass, offset);
  const stop_signals_held held = let_stop_signals_through();
  const bool searched =
      search_container(pass->searcher, byte_source{pass, read_for_decoder}, offset,
                       pass->geometry, pass->tracker, &pass->summary, found, &error);
  release_stop_signals(held);
  if (!searched && !error.empty() && pass->error.empty()) pass->error = error;
  return searched;
}

bool claimed(const decoded_pass& pass, const occurrence& found) {
  for (const auto& [first, past] : pass.claims)
    if (found.start >= first && found.end <= past) return true;
  return false;
}

// The claims that reach the sector at `lba` or past it, and those of the
// stored members just searched.
void renew_claims(decoded_pass* pass, std::size_t searched, std::uint64_t lba) {
  const std::uint64_t from = lba * kSectorSize;
  std::erase_if(pass->claims, [from](const auto& claim) { return claim.second <= from; });
  for (std::size_t i = 0; i < searched; ++i)
    if (pass->searched[i].claimed_end > pass->searched[i].claimed_start)
      pass->claims.emplace_back(pass->searched[i].claimed_start, pass->searched[i].claimed_end);
}

void tell_numbered(decoded_pass* pass, find_record find, const find_sink& out) {
  if (find.kind == find_kind::keyword) {
    pass->tracker->report_ordinal += 1;
    find.ordinal = pass->tracker->report_ordinal;
  }
  out.found(out.state, find);
}

// Tells the sector's own finds, but for the occurrences that a stored
// member claims, and counts those as told by it.
void tell_sector_finds(decoded_pass* pass, const find_sink& out) {
  // (Sized only where a claim may take something.)
  std::vector<bool> had, kept_any;
  if (!pass->claims.empty()) {
    had.resize(pass->told_as_members.size());
    kept_any.resize(pass->told_as_members.size());
  }
  for (const decoded_pass::held_find& held : pass->sector_finds) {
    find_record find = held.find;
    find.bytes.sector = pass->held_bytes.data() + held.bytes_at + find.bytes.before;
    find.occurrences = pass->held_occurrences.data() + held.occurrences_at;
    if (find.kind != find_kind::keyword || pass->claims.empty()) {
      tell_numbered(pass, find, out);
      continue;
    }
    pass->kept.clear();
    for (std::uint32_t i = 0; i < find.count; ++i)
      if (!claimed(*pass, find.occurrences[i])) pass->kept.push_back(find.occurrences[i]);
    const std::uint32_t word = find.word->index;
    had[word] = true;
    pass->told_as_members[word].occurrences[static_cast<int>(find.form)] +=
        find.count - pass->kept.size();
    if (pass->kept.empty()) continue;
    kept_any[word] = true;
    find_record told = find;
    told.count = static_cast<std::uint32_t>(pass->kept.size());
    told.occurrences = pass->kept.data();
    tell_numbered(pass, told, out);
  }
  for (std::size_t word = 0; word < had.size(); ++word)
    if (had[word] && !kept_any[word]) pass->told_as_members[word].sectors += 1;
  pass->sector_finds.clear();
  pass->held_bytes.clear();
  pass->held_occurrences.clear();
}

// Bytes kept on either side of a held find's sector: more than any
// occurrence and its context reach.
constexpr std::uint32_t kHeldReach = 4096;

void hold_find(decoded_pass* pass, const find_record& find) {
  decoded_pass::held_find held{find, pass->held_bytes.size(), pass->held_occurrences.size()};
  held.find.bytes.before = std::min(find.bytes.before, kHeldReach);
  held.find.bytes.after = std::min(find.bytes.after, kHeldReach);
  const unsigned char* first = find.bytes.sector - held.find.bytes.before;
  pass->held_bytes.insert(pass->held_bytes.end(), first,
                          find.bytes.sector + kSectorSize + held.find.bytes.after);
  pass->held_occurrences.insert(pass->held_occurrences.end(), find.occurrences,
                                find.occurrences + find.count);
  pass->sector_finds.push_back(held);
}

// The sector held, told: its containers searched in the order they start
// (a sector's finds come by kind: a zip member may start before a gzip
// member that it holds), its own finds, then the containers' finds.
void tell_sector(decoded_pass* pass, const find_sink& out) {
  std::sort(pass->starts.begin(), pass->starts.end());
  const std::uint32_t numbered = pass->tracker->report_ordinal;
  std::size_t searched = 0;
  for (std::size_t i = 0; i < pass->starts.size() && pass->error.empty(); ++i) {
    if (pass->searched.size() <= searched) pass->searched.emplace_back();
    if (search_one(pass, pass->starts[i], &pass->searched[searched])) ++searched;
  }
  pass->starts.clear();
  // Numbered again as told.
  pass->tracker->report_ordinal = numbered;
  renew_claims(pass, searched, pass->starts_lba);
  tell_sector_finds(pass, out);
  for (std::size_t i = 0; i < searched; ++i) {
    add_to_tallies(pass, pass->searched[i]);
    for (const find_record& find : pass->searched[i].finds) tell_numbered(pass, find, out);
  }
}

// The containers that start where `find` says a signature stands and that
// /DECODE would search inside, counted by kind; a signature that stands
// there by chance is none, nor is an encrypted member or one of another
// method.
void count_container_at(decoded_pass* pass, std::uint64_t offset) {
  container_header header{};
  if (read_container_header(byte_source{pass, read_for_decoder}, offset, &pass->header_room,
                            &header) &&
      header.method != compression::other && !header.encrypted)
    pass->not_searched[static_cast<int>(header.kind)] += 1;
}

void count_containers(decoded_pass* pass, const find_record& find) {
  for (std::uint32_t i = 0; i < find.count; ++i) count_container_at(pass, find.occurrences[i].start);
}

void tell_with_decoding(void* state, const find_record& find) {
  const decoding_sink* sink = static_cast<const decoding_sink*>(state);
  decoded_pass* pass = sink->pass;
  if (pass->count_only) {
    if (find.kind == find_kind::container_start)
      count_containers(pass, find);
    else
      sink->out->found(sink->out->state, find);
    return;
  }
  // Numbered when told (the search numbered it as it handed it over).
  if (find.kind == find_kind::keyword) pass->tracker->report_ordinal -= 1;
  const bool holding = !pass->starts.empty() || !pass->sector_finds.empty();
  if (holding && find.lba != pass->starts_lba) tell_sector(pass, *sink->out);
  pass->starts_lba = find.lba;
  if (find.kind == find_kind::container_start) {
    for (std::uint32_t i = 0; i < find.count; ++i) pass->starts.push_back(find.occurrences[i].start);
    return;
  }
  hold_find(pass, find);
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
  pass->told_as_members.assign(patterns.word_count, keyword_tally{});
  return true;
}

void start_container_count(physical_disk* disk, const disk_geometry& geometry,
                           std::uint64_t disk_bytes, decoded_pass* pass) {
  pass->disk = disk;
  pass->geometry = geometry;
  pass->disk_bytes = disk_bytes;
  pass->count_only = true;
}

void count_container_starts(decoded_pass* pass, const std::vector<std::uint64_t>& offsets) {
  for (const std::uint64_t offset : offsets) count_container_at(pass, offset);
}

find_sink sink_with_decoding(decoding_sink* state) { return find_sink{state, tell_with_decoding}; }

void finish_decoding_sink(decoding_sink* state) {
  if (!state->pass->starts.empty() || !state->pass->sector_finds.empty())
    tell_sector(state->pass, *state->out);
}

void end_decoded_pass(decoded_pass* pass) {
  free_container_searcher(pass->searcher);
  pass->searcher = nullptr;
}
