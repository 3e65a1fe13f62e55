#include "search/string_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "search/multi_match.h"
#include "search/string_match.h"

namespace {

constexpr std::uint64_t kNoSector = UINT64_MAX;

// A sector that may still gain occurrences: the patterns counted in it.
// Patterns are at most 510 bytes long (the UTF-16LE form of 255 bytes), so
// at most two sectors are open at a time: the one the latest occurrence
// ended in and the one before.
struct open_sector {
  std::uint64_t sector = kNoSector;  // in the stream, from 0; kNoSector: unused
  std::vector<std::uint32_t> ids;    // in the order first counted
};

}  // namespace

struct string_scan {
  const keyword_set* set = nullptr;
  std::vector<std::uint32_t> lengths;    // per pattern
  std::vector<std::uint32_t> empty_ids;  // patterns of no bytes
  // Bytes past the end of a sector that an occurrence starting in it may
  // still take: the longest pattern, less one.
  std::uint32_t lookahead = 0;

  // The engine: this program's own scan for one pattern, or Vectorscan.
  bool own_engine = false;
  std::uint32_t own_id = 0;
  string_matcher matcher{};
  multi_matcher* multi = nullptr;
  // The own engine's view across pieces: the last bytes of the piece before
  // (fewer than the pattern), then the first bytes of the next.
  unsigned char seam[2 * kMaxPatternLength]{};
  std::size_t tail_length = 0;

  disk_geometry geometry{};
  std::uint64_t first_lba = 0;
  std::uint64_t scanned = 0;   // bytes of the stream scanned so far
  std::uint64_t frontier = 0;  // sectors below it have been handed over

  open_sector open[2];
  std::vector<std::uint32_t> counts;  // per open sector and pattern: 2 * patterns
  std::vector<std::uint32_t> order;   // scratch: the ids of one sector, sorted

  // Where sectors' bytes are: the piece being scanned, and a copy of the
  // last sector of the piece before (the only one of it still open).
  const unsigned char* piece = nullptr;
  std::uint64_t piece_first = 0;
  std::uint64_t piece_sectors = 0;
  unsigned char last_sector[kSectorSize]{};
  std::uint64_t last_sector_number = kNoSector;

  std::vector<keyword_tally> tallies;

  // Where finds go while a piece is scanned.
  match_tracker* tracker = nullptr;
  const report* out = nullptr;
  bool fault = false;  // an occurrence for a sector already handed over
};

namespace {

const unsigned char* sector_bytes(const string_scan* scan, std::uint64_t sector) {
  if (scan->piece != nullptr && sector >= scan->piece_first &&
      sector < scan->piece_first + scan->piece_sectors)
    return scan->piece + (sector - scan->piece_first) * kSectorSize;
  if (sector == scan->last_sector_number) return scan->last_sector;
  return nullptr;
}

sector_location location_of(const string_scan* scan, std::uint64_t sector) {
  const std::uint64_t lba = scan->first_lba + sector;
  const std::uint64_t per_track = scan->geometry.sectors_per_track;
  const std::uint64_t per_cylinder = per_track * scan->geometry.heads;
  return sector_location{static_cast<std::uint16_t>(lba / per_cylinder),
                         static_cast<std::uint16_t>(lba % per_cylinder / per_track),
                         static_cast<std::uint32_t>(lba % per_track)};
}

// Hands over every find of `sector`: those counted in `slot` (or none), and
// the patterns of no bytes, which occur at each of its positions.
void hand_over_sector(string_scan* scan, std::uint64_t sector, int slot) {
  std::vector<std::uint32_t>& order = scan->order;
  order.assign(scan->empty_ids.begin(), scan->empty_ids.end());
  if (slot >= 0) order.insert(order.end(), scan->open[slot].ids.begin(), scan->open[slot].ids.end());
  if (order.empty()) return;
  std::sort(order.begin(), order.end());
  const unsigned char* bytes = sector_bytes(scan, sector);
  if (bytes == nullptr) {
    scan->fault = true;
    return;
  }
  const sector_location where = location_of(scan, sector);
  const std::size_t pattern_count = scan->lengths.size();
  std::uint32_t previous_keyword = UINT32_MAX;
  for (const std::uint32_t id : order) {
    std::uint32_t count = kSectorSize;
    if (scan->lengths[id] != 0) {
      std::uint32_t& counted = scan->counts[static_cast<std::size_t>(slot) * pattern_count + id];
      count = counted;
      counted = 0;
    }
    const search_pattern& pattern = scan->set->patterns[id];
    keyword_tally& tally = scan->tallies[pattern.keyword_index];
    tally.occurrences[pattern.form == text_form::ascii ? 0 : 1] += count;
    if (pattern.keyword_index != previous_keyword) tally.sectors += 1;
    previous_keyword = pattern.keyword_index;
    scan->tracker->found = true;
    scan->tracker->report_ordinal += 1;
    const string_find find{where, &scan->set->words[pattern.keyword_index],
                           pattern.form,  count,
                           scan->tracker->report_ordinal, bytes};
    scan->out->string_found(scan->out->state, find);
  }
  if (slot >= 0) {
    scan->open[slot].ids.clear();
    scan->open[slot].sector = kNoSector;
  }
}

int slot_of(const string_scan* scan, std::uint64_t sector) {
  for (int slot = 0; slot < 2; ++slot)
    if (scan->open[slot].sector == sector) return slot;
  return -1;
}

// Hands over every sector below `limit`, in order.
void close_sectors_below(string_scan* scan, std::uint64_t limit) {
  if (limit <= scan->frontier) return;
  if (!scan->empty_ids.empty()) {
    for (std::uint64_t sector = scan->frontier; sector < limit; ++sector)
      hand_over_sector(scan, sector, slot_of(scan, sector));
  } else {
    const int first = scan->open[0].sector <= scan->open[1].sector ? 0 : 1;
    for (const int slot : {first, 1 - first})
      if (scan->open[slot].sector < limit) hand_over_sector(scan, scan->open[slot].sector, slot);
  }
  scan->frontier = limit;
}

// Counts an occurrence of pattern `id` that ends `end` bytes into the
// stream.  Occurrences come in the order of their ends.
void count_occurrence(string_scan* scan, std::uint32_t id, std::uint64_t end) {
  const std::uint64_t start = end - scan->lengths[id];
  const std::uint64_t sector = start / kSectorSize;
  // No occurrence still to come can start before end - longest pattern.
  const std::uint64_t longest = scan->lookahead + 1;
  if (end > longest) close_sectors_below(scan, (end - longest) / kSectorSize);
  if (sector < scan->frontier) {
    scan->fault = true;
    return;
  }
  int slot = slot_of(scan, sector);
  if (slot < 0) slot = slot_of(scan, kNoSector);
  if (slot < 0) {
    scan->fault = true;
    return;
  }
  open_sector& open = scan->open[slot];
  open.sector = sector;
  std::uint32_t& counted = scan->counts[static_cast<std::size_t>(slot) * scan->lengths.size() + id];
  if (counted == 0) open.ids.push_back(id);
  counted += 1;
}

void on_engine_match(void* context, std::uint32_t id, std::uint64_t end) {
  count_occurrence(static_cast<string_scan*>(context), id, end);
}

void scan_with_own_engine(string_scan* scan, const unsigned char* bytes, std::size_t length) {
  const std::uint32_t pattern = scan->lengths[scan->own_id];
  const std::uint64_t base = scan->scanned;
  // Occurrences that start in the piece before and end in this one.
  if (scan->tail_length > 0) {
    const std::size_t tail = scan->tail_length;
    const std::size_t head = std::min<std::size_t>(pattern - 1, length);
    std::memcpy(scan->seam + tail, bytes, head);
    for (std::size_t at = next_match(scan->matcher, scan->seam, tail + head, 0);
         at != kNoMatch && at < tail; at = next_match(scan->matcher, scan->seam, tail + head, at + 1))
      count_occurrence(scan, scan->own_id, base - tail + at + pattern);
  }
  for (std::size_t at = next_match(scan->matcher, bytes, length, 0); at != kNoMatch;
       at = next_match(scan->matcher, bytes, length, at + 1))
    count_occurrence(scan, scan->own_id, base + at + pattern);
  // Pieces are whole sectors, longer than any pattern.
  scan->tail_length = std::min<std::size_t>(pattern - 1, length);
  std::memcpy(scan->seam, bytes + length - scan->tail_length, scan->tail_length);
}

bool fail(string_scan* scan, std::string* error) {
  if (!scan->fault) return false;
  *error = "an occurrence came after its sector had been reported (an engine fault)";
  return true;
}

}  // namespace

string_scan* prepare_string_scan(const keyword_set& set, bool own_engine_for_one,
                                 std::string* error) {
  string_scan* scan = new (std::nothrow) string_scan;
  if (scan == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  scan->set = &set;
  std::vector<literal_pattern> literals;
  for (std::uint32_t id = 0; id < set.patterns.size(); ++id) {
    const std::string& bytes = set.patterns[id].bytes;
    scan->lengths.push_back(static_cast<std::uint32_t>(bytes.size()));
    if (bytes.empty()) {
      scan->empty_ids.push_back(id);
      continue;
    }
    scan->lookahead = std::max(scan->lookahead, static_cast<std::uint32_t>(bytes.size() - 1));
    literals.push_back(
        literal_pattern{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), id});
  }
  scan->counts.assign(2 * set.patterns.size(), 0);
  scan->tallies.assign(set.words.size(), keyword_tally{{0, 0}, 0});
  if (literals.size() == 1 && own_engine_for_one && literals[0].length <= kMaxPatternLength) {
    scan->own_engine = true;
    scan->own_id = literals[0].id;
    prepare_string_matcher(literals[0].bytes, static_cast<std::uint32_t>(literals[0].length),
                           &scan->matcher);
  } else if (!literals.empty()) {
    scan->multi = open_multi_matcher(literals.data(), literals.size(), error);
    if (scan->multi == nullptr) {
      delete scan;
      return nullptr;
    }
  }
  return scan;
}

void begin_string_scan(string_scan* scan, const disk_geometry& geometry, std::uint64_t first_lba) {
  scan->geometry = geometry;
  scan->first_lba = first_lba;
}

bool scan_tracks_for_string(string_scan* scan, const unsigned char* bytes, std::size_t length,
                            match_tracker* tracker, const report& out, std::string* error) {
  scan->tracker = tracker;
  scan->out = &out;
  scan->piece = bytes;
  scan->piece_first = scan->scanned / kSectorSize;
  scan->piece_sectors = length / kSectorSize;
  bool engine_ok = true;
  if (scan->own_engine) {
    scan_with_own_engine(scan, bytes, length);
  } else if (scan->multi != nullptr) {
    engine_ok = multi_match_block(scan->multi, bytes, length,
                                  match_sink{scan, on_engine_match}, error);
  }
  scan->scanned += length;
  if (engine_ok && scan->scanned >= scan->lookahead)
    close_sectors_below(scan, (scan->scanned - scan->lookahead) / kSectorSize);
  // What is still open lies in the last sector; keep it for when it closes.
  if (length >= kSectorSize) {
    std::memcpy(scan->last_sector, bytes + length - kSectorSize, kSectorSize);
    scan->last_sector_number = scan->scanned / kSectorSize - 1;
  }
  scan->piece = nullptr;
  if (fail(scan, error)) return false;
  return engine_ok;
}

bool finish_string_scan(string_scan* scan, match_tracker* tracker, const report& out,
                        std::string* error) {
  scan->tracker = tracker;
  scan->out = &out;
  bool engine_ok = true;
  if (scan->multi != nullptr) {
    engine_ok = close_multi_matcher(scan->multi, match_sink{scan, on_engine_match}, error);
    scan->multi = nullptr;
  }
  close_sectors_below(scan, scan->scanned / kSectorSize);
  if (fail(scan, error)) return false;
  return engine_ok;
}

const keyword_tally* string_scan_tallies(const string_scan* scan) { return scan->tallies.data(); }

void free_string_scan(string_scan* scan) {
  if (scan == nullptr) return;
  discard_multi_matcher(scan->multi);
  delete scan;
}
