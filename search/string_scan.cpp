#include "search/string_scan.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "search/multi_match.h"
#include "search/string_match.h"

namespace {

constexpr std::uint64_t kNoSector = UINT64_MAX;

// A piece at least this long is scanned in two halves on two threads, when
// Vectorscan searches it; the own scan of one pattern is faster than the
// hand-over to a second thread.
constexpr std::size_t kTwoPartBytes = 128 * 1024;

// Occurrences of one pattern that start in one sector.
struct sector_count {
  std::uint64_t sector;  // in the stream, from 0
  std::uint32_t id;
  std::uint32_t count;
};

// A sector that may still gain occurrences within one window.  Patterns are
// at most 510 bytes long (the UTF-16LE form of 255 bytes) and occurrences
// come in the order of their ends, so at most two sectors are open at a
// time: the one the latest occurrence ended in and the one before.
struct open_sector {
  std::uint64_t sector = kNoSector;
  std::vector<std::uint32_t> ids;  // in the order first counted
};

// Counts the occurrences of one window, sector by sector, into `out`,
// sorted by sector and then pattern.
struct collector {
  const std::vector<std::uint32_t>* lengths = nullptr;
  std::uint32_t longest = 0;
  std::uint64_t base = 0;     // the stream offset of the window's first byte
  std::uint64_t limit = 0;    // occurrences starting here or later are another's
  std::uint64_t min_end = 0;  // occurrences ending here or before are another's
  open_sector open[2];
  std::vector<std::uint32_t> counts;  // per open sector and pattern
  std::uint64_t closed_below = 0;     // sectors below have gone to `out`
  std::vector<sector_count>* out = nullptr;
  bool fault = false;
};

void close_open_sector(collector* c, int slot) {
  open_sector& open = c->open[slot];
  std::sort(open.ids.begin(), open.ids.end());
  const std::size_t patterns = c->lengths->size();
  for (const std::uint32_t id : open.ids) {
    std::uint32_t& counted = c->counts[static_cast<std::size_t>(slot) * patterns + id];
    c->out->push_back(sector_count{open.sector, id, counted});
    counted = 0;
  }
  open.ids.clear();
  open.sector = kNoSector;
}

// Sends every open sector below `limit` to the output, in order.
void close_below(collector* c, std::uint64_t limit) {
  const int first = c->open[0].sector <= c->open[1].sector ? 0 : 1;
  for (const int slot : {first, 1 - first})
    if (c->open[slot].sector < limit) close_open_sector(c, slot);
  c->closed_below = std::max(c->closed_below, limit);
}

// An occurrence of pattern `id` ending `end` bytes into the window.
void collect(void* context, std::uint32_t id, std::uint64_t end) {
  collector* c = static_cast<collector*>(context);
  const std::uint64_t stream_end = c->base + end;
  const std::uint64_t start = stream_end - (*c->lengths)[id];
  if (start >= c->limit || stream_end <= c->min_end) return;
  // No occurrence still to come can start before end - longest pattern.
  if (stream_end > c->longest) close_below(c, (stream_end - c->longest) / kSectorSize);
  const std::uint64_t sector = start / kSectorSize;
  int slot = c->open[0].sector == sector ? 0 : c->open[1].sector == sector ? 1 : -1;
  if (slot < 0) slot = c->open[0].sector == kNoSector ? 0 : c->open[1].sector == kNoSector ? 1 : -1;
  if (slot < 0 || sector < c->closed_below) {
    c->fault = true;
    return;
  }
  c->open[slot].sector = sector;
  std::uint32_t& counted = c->counts[static_cast<std::size_t>(slot) * c->lengths->size() + id];
  if (counted == 0) c->open[slot].ids.push_back(id);
  counted += 1;
}

// One window to search: its bytes and where they lie in the stream, and
// which occurrences it owns: those that start before `limit` and end after
// `min_end`.
struct window_job {
  const unsigned char* bytes;
  std::size_t length;
  std::uint64_t base;
  std::uint64_t limit;
  std::uint64_t min_end;
};

}  // namespace

// Everything one thread needs to search windows.
struct window_searcher {
  collector counts;
  match_scratch* scratch = nullptr;  // Vectorscan's, when it is the engine
  std::vector<sector_count> found;
  std::string error;
  bool ok = true;
};

namespace {

// A thread of its own for the second half of large pieces.
struct helper_thread {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool has_job = false;
  bool job_done = false;
  bool stop = false;
  window_job job{};
};

}  // namespace

struct string_scan {
  const keyword_set* set = nullptr;
  std::vector<std::uint32_t> lengths;    // per pattern
  std::vector<std::uint32_t> empty_ids;  // patterns of no bytes
  std::uint32_t longest = 0;             // the longest pattern
  // The engine: this program's own scan for one pattern, or Vectorscan.
  bool own_engine = false;
  std::uint32_t own_id = 0;
  string_matcher matcher{};
  multi_matcher* multi = nullptr;

  window_searcher main_searcher;
  window_searcher helper_searcher;
  helper_thread* helper = nullptr;  // started with the first large piece

  disk_geometry geometry{};
  std::uint64_t first_lba = 0;
  std::uint64_t scanned = 0;  // bytes of the stream scanned so far

  // The last sector of the piece before: what counted in it so far (an
  // occurrence may still end in the next piece).
  std::uint64_t pending_sector = kNoSector;
  std::vector<sector_count> pending;
  // The last bytes of the piece before, from `history_start` in the stream:
  // that sector, and the context before it.
  std::vector<unsigned char> history;
  std::uint64_t history_start = 0;
  // The piece being scanned, from `piece_start` in the stream.
  const unsigned char* piece = nullptr;
  std::uint64_t piece_start = 0;
  std::uint64_t piece_end = 0;
  std::vector<unsigned char> window;  // a sector with its context, pieced together
  // Its last bytes, fewer than the longest pattern, then the next piece's
  // first: the window for the occurrences that span the two pieces.
  std::vector<unsigned char> seam;
  std::size_t tail_length = 0;

  std::vector<keyword_tally> tallies;
  std::vector<std::uint32_t> order;  // scratch for one sector's patterns
};

namespace {

void search_window(const string_scan* scan, window_searcher* searcher, const window_job& job) {
  collector& c = searcher->counts;
  c.base = job.base;
  c.limit = job.limit;
  c.min_end = job.min_end;
  c.closed_below = 0;
  c.out = &searcher->found;
  if (scan->own_engine) {
    const std::uint32_t pattern = scan->lengths[scan->own_id];
    for (std::size_t at = next_match(scan->matcher, job.bytes, job.length, 0);
         at != kNoMatch && job.base + at < job.limit;
         at = next_match(scan->matcher, job.bytes, job.length, at + 1))
      collect(&c, scan->own_id, at + pattern);
  } else if (scan->multi != nullptr) {
    if (!multi_match_block(scan->multi, searcher->scratch, job.bytes, job.length,
                           match_sink{&c, collect}, &searcher->error))
      searcher->ok = false;
  }
  close_below(&c, kNoSector);
  if (c.fault) {
    searcher->ok = false;
    searcher->error = "an occurrence came out of order (an engine fault)";
  }
}

bool prepare_searcher(const string_scan* scan, window_searcher* searcher, std::string* error) {
  searcher->counts.lengths = &scan->lengths;
  searcher->counts.longest = scan->longest;
  searcher->counts.counts.assign(2 * scan->lengths.size(), 0);
  if (scan->multi == nullptr) return true;
  searcher->scratch = new_match_scratch(scan->multi, error);
  return searcher->scratch != nullptr;
}

void helper_loop(string_scan* scan) {
  helper_thread* helper = scan->helper;
  std::unique_lock<std::mutex> lock(helper->mutex);
  for (;;) {
    helper->wake.wait(lock, [helper] { return helper->has_job || helper->stop; });
    if (helper->stop) return;
    const window_job job = helper->job;
    helper->has_job = false;
    lock.unlock();
    search_window(scan, &scan->helper_searcher, job);
    lock.lock();
    helper->job_done = true;
    helper->wake.notify_all();
  }
}

// The helper, started now if it is not yet; false when it cannot be had
// (the piece is then searched on this thread alone).
bool start_helper(string_scan* scan) {
  if (scan->helper != nullptr) return true;
  std::string error;
  if (!prepare_searcher(scan, &scan->helper_searcher, &error)) return false;
  helper_thread* helper = new (std::nothrow) helper_thread;
  if (helper == nullptr) return false;
  scan->helper = helper;
  // It takes no signals: those are the main thread's to handle.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    helper->thread = std::thread(helper_loop, scan);
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    delete helper;
    scan->helper = nullptr;
  }
  return started;
}

void stop_helper(string_scan* scan) {
  if (scan->helper == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(scan->helper->mutex);
    scan->helper->stop = true;
  }
  scan->helper->wake.notify_all();
  scan->helper->thread.join();
  delete scan->helper;
  scan->helper = nullptr;
}

// Searches a piece, in two halves on two threads when it is large; the
// finds of both, in order, end up in the main searcher's list.
bool search_piece(string_scan* scan, const unsigned char* bytes, std::size_t length,
                  std::string* error) {
  const std::uint64_t base = scan->scanned;
  const std::uint64_t end = base + length;
  window_searcher& main = scan->main_searcher;
  main.found.clear();
  if (scan->own_engine || length < kTwoPartBytes || !start_helper(scan)) {
    search_window(scan, &main, window_job{bytes, length, base, end, 0});
  } else {
    // The first half owns the occurrences that start in it, and sees as
    // far into the second as the longest pattern reaches.
    const std::size_t half = length / kSectorSize / 2 * kSectorSize;
    const std::size_t first_length = std::min<std::size_t>(length, half + scan->longest);
    helper_thread* helper = scan->helper;
    scan->helper_searcher.found.clear();
    {
      std::lock_guard<std::mutex> lock(helper->mutex);
      helper->job = window_job{bytes + half, length - half, base + half, end, 0};
      helper->has_job = true;
      helper->job_done = false;
    }
    helper->wake.notify_all();
    search_window(scan, &main, window_job{bytes, first_length, base, base + half, 0});
    std::unique_lock<std::mutex> lock(helper->mutex);
    helper->wake.wait(lock, [helper] { return helper->job_done; });
    main.found.insert(main.found.end(), scan->helper_searcher.found.begin(),
                      scan->helper_searcher.found.end());
    if (!scan->helper_searcher.ok) {
      *error = scan->helper_searcher.error;
      return false;
    }
  }
  if (!main.ok) *error = main.error;
  return main.ok;
}

sector_location location_of(const string_scan* scan, std::uint64_t sector) {
  const std::uint64_t lba = scan->first_lba + sector;
  const std::uint64_t per_track = scan->geometry.sectors_per_track;
  const std::uint64_t per_cylinder = per_track * scan->geometry.heads;
  return sector_location{static_cast<std::uint16_t>(lba / per_cylinder),
                         static_cast<std::uint16_t>(lba % per_cylinder / per_track),
                         static_cast<std::uint32_t>(lba % per_track)};
}

// The byte at stream offset `at`, which lies in the piece or the history.
unsigned char byte_at(const string_scan* scan, std::uint64_t at) {
  if (at >= scan->piece_start) return scan->piece[at - scan->piece_start];
  return scan->history[at - scan->history_start];
}

// The bytes of `sector` with the context a report may want around it, as
// far as the stream has them at hand.
byte_window window_of(string_scan* scan, std::uint64_t sector) {
  const std::uint64_t first = sector * kSectorSize;
  const std::uint64_t earliest = scan->history.empty() ? scan->piece_start : scan->history_start;
  const std::uint64_t start =
      std::max<std::uint64_t>(first >= kContextBytes ? first - kContextBytes : 0, earliest);
  const std::uint64_t wanted_end = first + kSectorSize + scan->longest + kContextBytes;
  const std::uint64_t end = std::min(wanted_end, scan->piece_end);
  byte_window window{};
  if (start >= scan->piece_start) {
    window.sector = scan->piece + (first - scan->piece_start);
  } else {
    scan->window.resize(static_cast<std::size_t>(end - start));
    for (std::uint64_t at = start; at < end; ++at)
      scan->window[static_cast<std::size_t>(at - start)] = byte_at(scan, at);
    window.sector = scan->window.data() + (first - start);
  }
  window.before = static_cast<std::uint32_t>(first - start);
  window.after = static_cast<std::uint32_t>(end - first - kSectorSize);
  return window;
}

// Hands over the finds of `sector`: `counted` (sorted by pattern, all of
// that sector) and the patterns of no bytes, which occur at each of its
// positions.
void hand_over_sector(string_scan* scan, std::uint64_t sector, const sector_count* counted,
                      std::size_t count, match_tracker* tracker, const report& out) {
  if (count == 0 && scan->empty_ids.empty()) return;
  std::vector<std::uint32_t>& order = scan->order;
  order.assign(scan->empty_ids.begin(), scan->empty_ids.end());
  for (std::size_t i = 0; i < count; ++i) order.push_back(counted[i].id);
  std::sort(order.begin(), order.end());
  const sector_location where = location_of(scan, sector);
  const byte_window bytes = window_of(scan, sector);
  std::uint32_t previous_keyword = UINT32_MAX;
  std::size_t next_counted = 0;
  for (const std::uint32_t id : order) {
    std::uint32_t occurrences = kSectorSize;  // a pattern of no bytes
    if (scan->lengths[id] != 0) occurrences = counted[next_counted++].count;
    const search_pattern& pattern = scan->set->patterns[id];
    keyword_tally& tally = scan->tallies[pattern.keyword_index];
    tally.occurrences[pattern.form == text_form::ascii ? 0 : 1] += occurrences;
    if (pattern.keyword_index != previous_keyword) tally.sectors += 1;
    previous_keyword = pattern.keyword_index;
    tracker->found = true;
    tracker->report_ordinal += 1;
    const string_find find{where,
                           scan->first_lba + sector,
                           &scan->set->words[pattern.keyword_index],
                           pattern.form,
                           reinterpret_cast<const unsigned char*>(pattern.bytes.data()),
                           static_cast<std::uint32_t>(pattern.bytes.size()),
                           occurrences,
                           tracker->report_ordinal,
                           bytes,
                           0,
                           0};
    out.string_found(out.state, find);
  }
}

// Adds the occurrences of the seam (all in the pending sector) to it.
void merge_into_pending(string_scan* scan, const std::vector<sector_count>& more) {
  std::vector<sector_count>& pending = scan->pending;
  for (const sector_count& add : more) {
    auto at =
        std::lower_bound(pending.begin(), pending.end(), add.id,
                         [](const sector_count& entry, std::uint32_t id) { return entry.id < id; });
    if (at != pending.end() && at->id == add.id)
      at->count += add.count;
    else
      pending.insert(at, sector_count{scan->pending_sector, add.id, add.count});
  }
}

void hand_over_pending(string_scan* scan, match_tracker* tracker, const report& out) {
  if (scan->pending_sector == kNoSector) return;
  hand_over_sector(scan, scan->pending_sector, scan->pending.data(), scan->pending.size(), tracker,
                   out);
  scan->pending.clear();
  scan->pending_sector = kNoSector;
}

// Occurrences that start in the last bytes of the piece before and end in
// this one.
bool search_seam(string_scan* scan, const unsigned char* bytes, std::size_t length,
                 std::string* error) {
  if (scan->tail_length == 0) return true;
  const std::size_t head = std::min<std::size_t>(scan->longest - 1, length);
  std::memcpy(scan->seam.data() + scan->tail_length, bytes, head);
  window_searcher& main = scan->main_searcher;
  main.found.clear();
  search_window(scan, &main,
                window_job{scan->seam.data(), scan->tail_length + head,
                           scan->scanned - scan->tail_length, scan->scanned, scan->scanned});
  if (!main.ok) {
    *error = main.error;
    return false;
  }
  merge_into_pending(scan, main.found);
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
    scan->longest = std::max(scan->longest, static_cast<std::uint32_t>(bytes.size()));
    literals.push_back(
        literal_pattern{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), id});
  }
  scan->tallies.assign(set.words.size(), keyword_tally{{0, 0}, 0});
  scan->seam.assign(2 * static_cast<std::size_t>(scan->longest), 0);
  if (literals.size() == 1 && own_engine_for_one && literals[0].length <= kMaxPatternLength) {
    scan->own_engine = true;
    scan->own_id = literals[0].id;
    prepare_string_matcher(literals[0].bytes, static_cast<std::uint32_t>(literals[0].length),
                           &scan->matcher);
  } else if (!literals.empty()) {
    scan->multi = compile_multi_matcher(literals.data(), literals.size(), error);
    if (scan->multi == nullptr) {
      delete scan;
      return nullptr;
    }
  }
  if (!prepare_searcher(scan, &scan->main_searcher, error)) {
    free_string_scan(scan);
    return nullptr;
  }
  return scan;
}

void begin_string_scan(string_scan* scan, const disk_geometry& geometry, std::uint64_t first_lba) {
  scan->geometry = geometry;
  scan->first_lba = first_lba;
}

bool scan_tracks_for_string(string_scan* scan, const unsigned char* bytes, std::size_t length,
                            match_tracker* tracker, const report& out, std::string* error) {
  if (length < kSectorSize) return true;
  scan->piece = bytes;
  scan->piece_start = scan->scanned;
  scan->piece_end = scan->scanned + length;
  if (!search_seam(scan, bytes, length, error)) return false;
  // Nothing that starts in the piece before can change any more.
  hand_over_pending(scan, tracker, out);
  if (!search_piece(scan, bytes, length, error)) return false;
  const std::uint64_t first = scan->scanned / kSectorSize;
  const std::uint64_t last = first + length / kSectorSize - 1;
  // Every sector but the last is complete: an occurrence that starts in it
  // ends within this piece.
  const std::vector<sector_count>& found = scan->main_searcher.found;
  std::size_t at = 0;
  for (std::uint64_t sector = first; sector < last;) {
    std::size_t end = at;
    while (end < found.size() && found[end].sector == sector) ++end;
    hand_over_sector(scan, sector, found.data() + at, end - at, tracker, out);
    at = end;
    // Without patterns of no bytes, only sectors with finds need a visit.
    if (scan->empty_ids.empty())
      sector = at < found.size() ? found[at].sector : last;
    else
      ++sector;
  }
  scan->pending.assign(found.begin() + static_cast<long>(at), found.end());
  scan->pending_sector = last;
  // Kept: the last sector, and what its context may want before it.
  const std::size_t kept = std::min<std::size_t>(length, 2 * kSectorSize);
  scan->history.assign(bytes + length - kept, bytes + length);
  scan->history_start = scan->scanned + length - kept;
  scan->tail_length = scan->longest > 0 ? std::min<std::size_t>(scan->longest - 1, length) : 0;
  if (scan->tail_length > 0)
    std::memcpy(scan->seam.data(), bytes + length - scan->tail_length, scan->tail_length);
  scan->scanned += length;
  return true;
}

bool finish_string_scan(string_scan* scan, match_tracker* tracker, const report& out,
                        std::string*) {
  // Nothing more comes: the context ends where the stream does.
  scan->piece = nullptr;
  scan->piece_start = scan->scanned;
  scan->piece_end = scan->scanned;
  hand_over_pending(scan, tracker, out);
  stop_helper(scan);
  return true;
}

const keyword_tally* string_scan_tallies(const string_scan* scan) { return scan->tallies.data(); }

void free_string_scan(string_scan* scan) {
  if (scan == nullptr) return;
  stop_helper(scan);
  free_match_scratch(scan->main_searcher.scratch);
  free_match_scratch(scan->helper_searcher.scratch);
  free_multi_matcher(scan->multi);
  delete scan;
}
