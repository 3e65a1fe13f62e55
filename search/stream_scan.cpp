#include "search/stream_scan.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <thread>

namespace {

// A piece at least this long is searched in two halves on two threads,
// where the matcher gains from that.
constexpr std::size_t kTwoPartBytes = 128 * 1024;

// An occurrence as the stream sees it: where it starts and ends in the
// stream, and which pattern it is.
struct found_start {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t id;
};

// In disk order: by sector, then pattern, then start.
bool before(const found_start& a, const found_start& b) {
  const std::uint64_t sector_a = a.start / kSectorSize;
  const std::uint64_t sector_b = b.start / kSectorSize;
  if (sector_a != sector_b) return sector_a < sector_b;
  if (a.id != b.id) return a.id < b.id;
  return a.start < b.start;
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
  matcher_scratch* scratch = nullptr;
  window_job job{};
  std::vector<found_start> found;
  std::string error;
  bool ok = true;
};

namespace {

// An occurrence of pattern `id` from `start` to `end` bytes into the window.
void collect(void* context, std::uint32_t id, std::uint64_t start, std::uint64_t end) {
  window_searcher* searcher = static_cast<window_searcher*>(context);
  const std::uint64_t stream_start = searcher->job.base + start;
  const std::uint64_t stream_end = searcher->job.base + end;
  if (stream_start >= searcher->job.limit || stream_end <= searcher->job.min_end) return;
  searcher->found.push_back(found_start{stream_start, stream_end, id});
}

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

struct stream_scan {
  const pattern_table* table = nullptr;
  const matcher* finder = nullptr;
  std::vector<std::uint32_t> empty_ids;  // patterns of no bytes
  std::uint32_t longest = 0;

  window_searcher main_searcher;
  window_searcher helper_searcher;
  helper_thread* helper = nullptr;  // started with the first large piece

  disk_geometry geometry{};
  match_tracker* tracker = nullptr;  // the run's, as the last piece gave it
  std::uint64_t first_lba = 0;
  std::uint64_t scanned = 0;  // bytes of the stream scanned so far

  // Occurrences not yet handed over, and the first sector that is not: all
  // below it are told.
  std::vector<found_start> waiting;
  std::uint64_t next_sector = 0;
  // The last bytes of the stream before the piece being scanned, from
  // `history_start`: the sectors still waiting, and the context before them.
  std::vector<unsigned char> history;
  std::uint64_t history_start = 0;
  // The piece being scanned, from `piece_start` in the stream.
  const unsigned char* piece = nullptr;
  std::uint64_t piece_start = 0;
  std::uint64_t piece_end = 0;
  std::vector<unsigned char> window;  // a sector with its context, pieced together
  // The last bytes of the stream so far (fewer than the longest pattern),
  // then the next piece's first: the window for the occurrences that span
  // the two.
  std::vector<unsigned char> seam;
  std::size_t carry_length = 0;

  std::vector<keyword_tally> tallies;

  // Finds that are complete and wait to be released, in order, each with
  // its sector's bytes copied out (`held_bytes`, one window per sector) and
  // its occurrences (`held_occurrences`).
  struct held_find {
    find_record find;          // its pointers are filled in when released
    std::size_t window_at;     // in held_bytes: the window's first byte
    std::size_t occurrences_at;  // in held_occurrences
  };
  std::vector<held_find> held;
  std::size_t released = 0;  // held finds released so far (the rest wait)
  std::vector<unsigned char> held_bytes;
  std::vector<occurrence> held_occurrences;
  std::uint64_t released_below = 0;  // every find of a sector below this is released
};

namespace {

void search_window(const stream_scan* scan, window_searcher* searcher, const window_job& job) {
  searcher->job = job;
  if (!scan->finder->scan(*scan->finder, searcher->scratch, job.bytes, job.length, job.base,
                          match_sink{searcher, collect}, &searcher->error))
    searcher->ok = false;
}

bool prepare_searcher(const stream_scan* scan, window_searcher* searcher, std::string* error) {
  searcher->scratch = scan->finder->new_scratch(*scan->finder, error);
  return searcher->scratch != nullptr;
}

void helper_loop(stream_scan* scan) {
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
bool start_helper(stream_scan* scan) {
  if (scan->helper != nullptr) return true;
  std::string error;
  if (scan->helper_searcher.scratch == nullptr &&
      !prepare_searcher(scan, &scan->helper_searcher, &error))
    return false;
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

void stop_helper(stream_scan* scan) {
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
// occurrences of both end up in `scan->waiting`.
bool search_piece(stream_scan* scan, const unsigned char* bytes, std::size_t length,
                  std::string* error) {
  const std::uint64_t base = scan->scanned;
  const std::uint64_t end = base + length;
  window_searcher& main = scan->main_searcher;
  main.found.clear();
  if (!scan->finder->worth_two_threads || length < kTwoPartBytes || !start_helper(scan)) {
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
  if (!main.ok) {
    *error = main.error;
    return false;
  }
  scan->waiting.insert(scan->waiting.end(), main.found.begin(), main.found.end());
  return true;
}

// Occurrences that start in the last bytes of the stream before this piece
// and end in it.
bool search_seam(stream_scan* scan, const unsigned char* bytes, std::size_t length,
                 std::string* error) {
  if (scan->carry_length == 0) return true;
  const std::size_t head = std::min<std::size_t>(scan->longest - 1, length);
  std::copy(bytes, bytes + head, scan->seam.begin() + static_cast<long>(scan->carry_length));
  window_searcher& main = scan->main_searcher;
  main.found.clear();
  search_window(scan, &main,
                window_job{scan->seam.data(), scan->carry_length + head,
                           scan->scanned - scan->carry_length, scan->scanned, scan->scanned});
  if (!main.ok) {
    *error = main.error;
    return false;
  }
  scan->waiting.insert(scan->waiting.end(), main.found.begin(), main.found.end());
  return true;
}

// The last bytes of the stream, carried over for the next seam.
void keep_carry(stream_scan* scan, const unsigned char* bytes, std::size_t length) {
  if (scan->longest <= 1 || scan->finder->within_sectors) return;
  const std::size_t want = scan->longest - 1;
  if (length >= want) {
    std::copy(bytes + length - want, bytes + length, scan->seam.begin());
    scan->carry_length = want;
    return;
  }
  // A piece shorter than the longest pattern: the carry keeps its end.
  const std::size_t keep = std::min(scan->carry_length, want - length);
  std::copy(scan->seam.begin() + static_cast<long>(scan->carry_length - keep),
            scan->seam.begin() + static_cast<long>(scan->carry_length), scan->seam.begin());
  std::copy(bytes, bytes + length, scan->seam.begin() + static_cast<long>(keep));
  scan->carry_length = keep + length;
}

sector_location location_of(const stream_scan* scan, std::uint64_t sector) {
  return sector_of_lba(scan->geometry, scan->first_lba + sector);
}

// The byte at stream offset `at`, which lies in the piece or the history.
unsigned char byte_at(const stream_scan* scan, std::uint64_t at) {
  if (at >= scan->piece_start) return scan->piece[at - scan->piece_start];
  return scan->history[at - scan->history_start];
}

// The bytes of `sector` with the context a report may want around it, as
// far as the stream has them at hand.
byte_window window_of(stream_scan* scan, std::uint64_t sector) {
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

// Holds one find: pattern `id` in `sector`, whose occurrences are the
// last `count` of held_occurrences and whose bytes are the window at
// `window_at` of held_bytes.
void hold_find(stream_scan* scan, std::uint64_t sector, std::uint32_t id, std::uint32_t count,
               const byte_window& shape, std::size_t window_at, std::uint32_t* previous_keyword,
               match_tracker* tracker) {
  const pattern_info& pattern = scan->table->patterns[id];
  find_record find{pattern.kind,
                   location_of(scan, sector),
                   scan->first_lba + sector,
                   nullptr,
                   pattern.form,
                   pattern.bytes,
                   pattern.length,
                   count,
                   nullptr,
                   0,
                   byte_window{nullptr, shape.before, shape.after},
                   0,
                   0};
  if (pattern.kind == find_kind::keyword) {
    keyword_tally& tally = scan->tallies[pattern.keyword_index];
    tally.occurrences[static_cast<int>(pattern.form)] += count;
    if (pattern.keyword_index != *previous_keyword) tally.sectors += 1;
    *previous_keyword = pattern.keyword_index;
    find.word = &scan->table->words[pattern.keyword_index];
  }
  // Numbered as it is told (release_stream_finds), after any find made
  // between now and then (those inside a container told before it).
  scan->tracker = tracker;
  // (Where a container starts is not a find of its own.)
  if (pattern.kind != find_kind::container_start) tracker->found = true;
  scan->held.push_back(
      stream_scan::held_find{find, window_at, scan->held_occurrences.size() - count});
}

// Which of waiting[from, to) (one sector's occurrences, in pattern order)
// are the same bytes as an occurrence of the same keyword in a form before
// their own (the same text in Windows-1252 and Windows-1250, or ASCII
// letters in UTF-8 and a code page): those bytes are told once, in the
// first form.
std::vector<bool> repeated_in_later_forms(const stream_scan* scan, std::size_t from,
                                          std::size_t to) {
  std::vector<bool> repeated(to - from, false);
  if (!scan->table->forms_may_overlap) return repeated;
  const std::vector<found_start>& waiting = scan->waiting;
  auto keyword_of = [scan](const found_start& found) {
    return scan->table->patterns[found.id].keyword_index;
  };
  std::vector<std::size_t> order(to - from);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = from + i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const found_start& x = waiting[a];
    const found_start& y = waiting[b];
    if (keyword_of(x) != keyword_of(y)) return keyword_of(x) < keyword_of(y);
    if (x.start != y.start) return x.start < y.start;
    if (x.end != y.end) return x.end < y.end;
    return x.id < y.id;
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const found_start& x = waiting[order[i - 1]];
    const found_start& y = waiting[order[i]];
    if (keyword_of(x) == keyword_of(y) && x.start == y.start && x.end == y.end)
      repeated[order[i] - from] = true;
  }
  return repeated;
}

// Holds the finds of `sector`: the occurrences of waiting[from, to) (all
// of that sector, in order) and the patterns of no bytes, which occur at
// each of its positions.  The sector's bytes, with the context around them,
// are copied out once for all its finds.
void hold_sector(stream_scan* scan, std::uint64_t sector, std::size_t from, std::size_t to,
                 match_tracker* tracker) {
  if (from == to && scan->empty_ids.empty()) return;
  const byte_window bytes = window_of(scan, sector);
  const std::size_t window_at = scan->held_bytes.size();
  scan->held_bytes.insert(scan->held_bytes.end(), bytes.sector - bytes.before,
                          bytes.sector + kSectorSize + bytes.after);
  const std::uint64_t disk_base = scan->first_lba * kSectorSize;
  std::uint32_t previous_keyword = UINT32_MAX;
  const std::vector<bool> repeated = repeated_in_later_forms(scan, from, to);
  std::size_t next_empty = 0;
  std::size_t at = from;
  for (;;) {
    // The next pattern: an empty one, or that of the next occurrence.
    const bool have_found = at < to;
    const bool have_empty = next_empty < scan->empty_ids.size();
    if (!have_found && !have_empty) break;
    std::vector<occurrence>& occurrences = scan->held_occurrences;
    const std::size_t first = occurrences.size();
    std::uint32_t id;
    if (have_empty && (!have_found || scan->empty_ids[next_empty] < scan->waiting[at].id)) {
      id = scan->empty_ids[next_empty++];
      for (std::uint64_t position = 0; position < kSectorSize; ++position) {
        const std::uint64_t start = disk_base + sector * kSectorSize + position;
        occurrences.push_back(occurrence{start, start, nullptr});
      }
    } else {
      id = scan->waiting[at].id;
      for (; at < to && scan->waiting[at].id == id; ++at) {
        if (repeated[at - from]) continue;
        occurrences.push_back(occurrence{disk_base + scan->waiting[at].start,
                                         disk_base + scan->waiting[at].end, nullptr});
      }
      if (occurrences.size() == first) continue;
    }
    hold_find(scan, sector, id, static_cast<std::uint32_t>(occurrences.size() - first), bytes,
              window_at, &previous_keyword, tracker);
  }
}

// Holds the finds of every sector below `boundary` (in the stream, from 0)
// that has not been, in order, and keeps the occurrences of the sectors
// above.
void hold_below(stream_scan* scan, std::uint64_t boundary, match_tracker* tracker) {
  std::vector<found_start>& waiting = scan->waiting;
  std::sort(waiting.begin(), waiting.end(), before);
  std::size_t at = 0;
  std::uint64_t sector = scan->next_sector;
  while (sector < boundary) {
    std::size_t end = at;
    while (end < waiting.size() && waiting[end].start / kSectorSize == sector) ++end;
    hold_sector(scan, sector, at, end, tracker);
    at = end;
    // Without patterns of no bytes, only sectors with finds need a visit.
    if (scan->empty_ids.empty())
      sector = at < waiting.size() ? std::min(waiting[at].start / kSectorSize, boundary) : boundary;
    else
      ++sector;
  }
  scan->next_sector = std::max(scan->next_sector, boundary);
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(at));
}

}  // namespace

stream_scan* prepare_stream_scan(const pattern_table& patterns, const matcher& finder,
                                 std::string* error) {
  stream_scan* scan = new (std::nothrow) stream_scan;
  if (scan == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  scan->table = &patterns;
  scan->finder = &finder;
  for (std::uint32_t id = 0; id < patterns.patterns.size(); ++id) {
    const std::uint32_t length = patterns.patterns[id].length;
    if (length == 0) scan->empty_ids.push_back(id);
    scan->longest = std::max(scan->longest, length);
  }
  scan->tallies.assign(patterns.word_count, keyword_tally{{}, 0});
  scan->seam.assign(2 * static_cast<std::size_t>(scan->longest), 0);
  if (!prepare_searcher(scan, &scan->main_searcher, error)) {
    free_stream_scan(scan);
    return nullptr;
  }
  return scan;
}

void begin_stream_scan(stream_scan* scan, const disk_geometry& geometry, std::uint64_t first_lba) {
  scan->geometry = geometry;
  scan->first_lba = first_lba;
  scan->released_below = first_lba;
}

bool scan_stream_piece(stream_scan* scan, const unsigned char* bytes, std::size_t length,
                       match_tracker* tracker, std::string* error) {
  if (length < kSectorSize) return true;
  scan->piece = bytes;
  scan->piece_start = scan->scanned;
  scan->piece_end = scan->scanned + length;
  if (!search_seam(scan, bytes, length, error)) return false;
  if (!search_piece(scan, bytes, length, error)) return false;
  // A sector is complete when every occurrence that starts in it ends
  // within what has been scanned; the piece's last is kept for the next
  // piece, which may add to it, unless occurrences never leave their sector.
  const std::uint64_t last = scan->piece_end / kSectorSize - 1;
  const std::uint64_t complete =
      scan->piece_end + 1 >= scan->longest
          ? (scan->piece_end + 1 - std::max<std::uint32_t>(scan->longest, 1)) / kSectorSize
          : 0;
  hold_below(scan,
             scan->finder->within_sectors ? scan->piece_end / kSectorSize : std::min(last, complete),
             tracker);
  // Kept: the sectors still waiting, and what their context may want
  // before them.
  const std::uint64_t keep_from = std::max<std::uint64_t>(
      scan->next_sector * kSectorSize >= kContextBytes ? scan->next_sector * kSectorSize - kContextBytes
                                                        : 0,
      scan->history.empty() ? scan->piece_start : scan->history_start);
  std::vector<unsigned char> kept;
  kept.reserve(static_cast<std::size_t>(scan->piece_end - keep_from));
  for (std::uint64_t at = keep_from; at < scan->piece_start; ++at) kept.push_back(byte_at(scan, at));
  const std::uint64_t from_piece = std::max(keep_from, scan->piece_start);
  kept.insert(kept.end(), bytes + (from_piece - scan->piece_start), bytes + length);
  scan->history.swap(kept);
  scan->history_start = keep_from;
  keep_carry(scan, bytes, length);
  scan->scanned += length;
  return true;
}

bool finish_stream_scan(stream_scan* scan, const unsigned char* past, std::size_t past_length,
                        match_tracker* tracker, std::string* error) {
  // The seam of the stream and what follows it: only what starts in the
  // stream counts.  What follows is context too, as far as it goes.
  const bool ok = past_length == 0 || search_seam(scan, past, past_length, error);
  scan->piece = past;
  scan->piece_start = scan->scanned;
  scan->piece_end = scan->scanned + past_length;
  if (ok) hold_below(scan, scan->scanned / kSectorSize, tracker);
  scan->piece = nullptr;
  scan->piece_end = scan->scanned;
  stop_helper(scan);
  return ok;
}

const pattern_table& stream_scan_patterns(const stream_scan* scan) { return *scan->table; }

bool stream_scan_can_skip(const stream_scan* scan) { return scan->empty_ids.empty(); }

void skip_stream_bytes(stream_scan* scan, std::size_t length, match_tracker* tracker) {
  if (length < kSectorSize) return;
  // The last piece's bytes are gone: what a find still waiting wants of
  // them is in the history.
  scan->piece = nullptr;
  scan->piece_start = scan->scanned;
  scan->piece_end = scan->scanned;
  hold_below(scan, scan->scanned / kSectorSize, tracker);
  scan->scanned += length / kSectorSize * kSectorSize;
  scan->next_sector = scan->scanned / kSectorSize;
  // Nothing before the skip waits any more, and nothing in the carry can
  // start an occurrence.
  scan->history.clear();
  scan->history_start = scan->scanned;
  scan->carry_length = 0;
  scan->piece_start = scan->scanned;
  scan->piece_end = scan->scanned;
}

std::size_t stream_scan_reach(const stream_scan* scan) {
  return scan->finder->within_sectors || scan->longest == 0 ? 0 : scan->longest - 1;
}

std::uint64_t stream_scan_complete_lba(const stream_scan* scan) {
  return scan->first_lba + scan->next_sector;
}

std::size_t stream_scan_held_bytes(const stream_scan* scan) {
  return scan->held_bytes.size() + scan->held_occurrences.size() * sizeof(occurrence) +
         (scan->held.size() - scan->released) * sizeof(stream_scan::held_find);
}

void release_stream_finds(stream_scan* scan, std::uint64_t below_lba, const find_sink& out) {
  for (; scan->released < scan->held.size(); ++scan->released) {
    stream_scan::held_find& held = scan->held[scan->released];
    if (held.find.lba >= below_lba) break;
    find_record find = held.find;
    find.bytes.sector = scan->held_bytes.data() + held.window_at + find.bytes.before;
    find.occurrences = scan->held_occurrences.data() + held.occurrences_at;
    if (find.kind == find_kind::keyword) {
      scan->tracker->report_ordinal += 1;
      find.ordinal = scan->tracker->report_ordinal;
    }
    out.found(out.state, find);
  }
  scan->released_below =
      std::max(scan->released_below, std::min(below_lba, stream_scan_complete_lba(scan)));
  // What is released is let go, once nothing waits.
  if (scan->released == scan->held.size()) {
    scan->held.clear();
    scan->released = 0;
    scan->held_bytes.clear();
    scan->held_occurrences.clear();
  }
}

const keyword_tally* stream_scan_tallies(const stream_scan* scan) { return scan->tallies.data(); }

std::uint64_t stream_scan_next_lba(const stream_scan* scan) {
  return std::max(scan->released_below, scan->first_lba);
}

void free_stream_scan(stream_scan* scan) {
  if (scan == nullptr) return;
  stop_helper(scan);
  for (window_searcher* searcher : {&scan->main_searcher, &scan->helper_searcher})
    if (searcher->scratch != nullptr) scan->finder->free_scratch(searcher->scratch);
  delete scan;
}
