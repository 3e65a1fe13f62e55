#include "passes/look_ahead.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "readers/disk_reader.h"

namespace {

// About what the run reads at once, so that a piece's copy and its scan
// stay in the caches of one core.
constexpr std::uint64_t kPieceTargetBytes = 1024 * 1024;
// Helpers, at most, each on a core of its own beside the run's; and how far
// ahead of the run they may read, in pieces, per helper.
constexpr int kMostHelpers = 3;
constexpr std::uint64_t kWindowPiecesPerHelper = 8;
constexpr std::uint64_t kMostWindowPieces = kWindowPiecesPerHelper * kMostHelpers;
// Pieces whose bytes are kept for the run, at most, beside the one each
// helper works in: memory stays a few MiB however far ahead the helpers are.
constexpr int kKeptPieces = 2;
constexpr std::uint64_t kNoPiece = UINT64_MAX;

// A piece is read whole and found clean or not, or was not read (a read
// failed, or the run got there first): the run's to read.
enum class piece_state { working, clean, found, the_runs };

struct slot {
  std::uint64_t index = kNoPiece;
  piece_state state = piece_state::the_runs;
  unsigned char* bytes = nullptr;     // a found piece and its reach, as read
  std::vector<unsigned char> edges;   // head, then tail, of a clean piece
  std::vector<std::uint64_t> starts;  // container starts in a clean piece
};

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

struct helper {
  std::thread thread;
  matcher_scratch* scratch = nullptr;
};

struct look_ahead {
  const physical_disk* disk = nullptr;
  look_ahead_plan plan{};
  helper helpers[kMostHelpers];
  int helper_count = 0;
  std::uint64_t window = 0;         // pieces: kWindowPiecesPerHelper per helper
  unsigned char* buffer = nullptr;  // the piece buffers, one after another
  std::size_t piece_buffer_bytes = 0;  // a piece and its reach, in whole pages
  std::vector<unsigned char*> spare;   // piece buffers neither a helper nor a slot holds
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::uint64_t run_at = 0;  // the piece the run is at
  slot slots[kMostWindowPieces];
};

namespace {

// The highest piece of the window that nobody holds: the run works up from
// the bottom, so the helpers start at the top, and they meet late.
std::uint64_t piece_to_claim(const look_ahead* ahead) {
  const std::uint64_t top =
      std::min(ahead->run_at + ahead->window, ahead->plan.piece_count);
  for (std::uint64_t index = top; index > ahead->run_at + 1;) {
    --index;
    const slot& s = ahead->slots[index % ahead->window];
    if (s.index == index) continue;
    // The slot's last piece is behind the run, so it is free again.
    if (s.index == kNoPiece || s.index < ahead->run_at) return index;
  }
  return kNoPiece;
}

struct any_start {
  const look_ahead_plan* plan;
  std::uint64_t disk_offset;  // of the buffer's first byte
  std::vector<std::uint64_t>* container_starts;
  bool found = false;
};

void note_start(void* context, std::uint32_t id, std::uint64_t start, std::uint64_t) {
  any_start* seen = static_cast<any_start*>(context);
  const look_ahead_plan& plan = *seen->plan;
  if (start >= plan.piece_bytes) return;  // the next piece's
  if (plan.starts_counted_apart &&
      plan.patterns->patterns[id].kind == find_kind::container_start)
    seen->container_starts->push_back(seen->disk_offset + start);
  else
    seen->found = true;
}

// Reads piece `index` with its reach into `bytes` and says whether an
// occurrence starts in it; of a clean piece keeps its first and last bytes
// in `edges`.
piece_state search_piece(const look_ahead* ahead, matcher_scratch* scratch, std::uint64_t index,
                         unsigned char* bytes, std::vector<unsigned char>* edges,
                         std::vector<std::uint64_t>* starts) {
  const look_ahead_plan& plan = ahead->plan;
  const std::uint64_t stream_offset = index * plan.piece_bytes;
  const std::size_t length = static_cast<std::size_t>(plan.piece_bytes + plan.reach);
  if (read_disk_bytes(ahead->disk, plan.first_byte + stream_offset, bytes, length) != NO_ERROR)
    return piece_state::the_runs;
  starts->clear();
  any_start seen{&plan, plan.first_byte + stream_offset, starts};
  const match_sink sink{&seen, note_start};
  std::string error;
  if (!plan.finder->scan(*plan.finder, scratch, bytes, length, stream_offset, sink,
                         &error))
    return piece_state::the_runs;
  if (seen.found) return piece_state::found;
  edges->assign(bytes, bytes + plan.head_bytes);
  edges->insert(edges->end(), bytes + plan.piece_bytes - plan.tail_bytes, bytes + plan.piece_bytes);
  return piece_state::clean;
}

// The slot's kept bytes go back to the spare buffers.
void give_back(look_ahead* ahead, slot* s) {
  if (s->bytes == nullptr) return;
  ahead->spare.push_back(s->bytes);
  s->bytes = nullptr;
}

// Each helper works in a buffer of its own.  A found piece keeps it for
// the run, and the helper goes on in a spare one; with none to spare the
// piece is left to the run, which reads it itself.
void helper_loop(look_ahead* ahead, matcher_scratch* scratch, unsigned char* bytes) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  std::vector<unsigned char> edges;
  std::vector<std::uint64_t> starts;
  while (!ahead->stop) {
    const std::uint64_t index = piece_to_claim(ahead);
    if (index == kNoPiece) {
      if (ahead->run_at + 1 >= ahead->plan.piece_count) break;
      ahead->changed.wait(lock);
      continue;
    }
    slot& s = ahead->slots[index % ahead->window];
    give_back(ahead, &s);
    s.index = index;
    s.state = piece_state::working;
    lock.unlock();
    piece_state state = search_piece(ahead, scratch, index, bytes, &edges, &starts);
    lock.lock();
    if (state == piece_state::found && ahead->spare.empty()) state = piece_state::the_runs;
    if (state == piece_state::found) {
      s.bytes = bytes;
      bytes = ahead->spare.back();
      ahead->spare.pop_back();
    } else if (state == piece_state::clean) {
      s.edges.swap(edges);
      s.starts.swap(starts);
    }
    s.state = state;
    ahead->changed.notify_all();
  }
  ahead->spare.push_back(bytes);
}

}  // namespace

bool plan_look_ahead(const matcher& finder, std::uint64_t first_byte, std::uint64_t disk_bytes,
                     std::uint32_t track_bytes, std::uint64_t range_tracks, std::size_t reach,
                     std::size_t context, look_ahead_plan* plan) {
  const int cores = usable_cores();
  if (track_bytes == 0 || track_bytes % kSectorSize != 0 || cores < 2) return false;
  look_ahead_plan p{};
  p.helpers = std::min(cores - 1, kMostHelpers);
  p.finder = &finder;
  p.first_byte = first_byte;
  p.reach = reach;
  // The head holds what a find just before the piece wants past its sector,
  // and the seam; the tail the context and the seam of the piece after it.
  p.head_bytes = round_up(kSectorSize + reach + context, kSectorSize);
  p.tail_bytes = round_up(std::max(reach, context) + 1, kSectorSize);
  const std::uint64_t least = p.head_bytes + p.tail_bytes + kSectorSize;
  const std::uint64_t tracks = std::max<std::uint64_t>(
      kPieceTargetBytes / track_bytes, round_up(least, track_bytes) / track_bytes);
  p.piece_bytes = tracks * track_bytes;
  const std::uint64_t on_disk =
      disk_bytes > first_byte ? (disk_bytes - first_byte) / p.piece_bytes : 0;
  p.piece_count = std::min(range_tracks / tracks, on_disk);
  // Fewer than three pieces: the helpers would only start and stop.
  if (p.piece_count < 3) return false;
  *plan = p;
  return true;
}

namespace {

// Ends the helpers that were started and frees what they had.
void end_helpers(look_ahead* ahead) {
  {
    std::lock_guard<std::mutex> lock(ahead->mutex);
    ahead->stop = true;
  }
  ahead->changed.notify_all();
  for (helper& h : ahead->helpers) {
    if (h.thread.joinable()) h.thread.join();
    if (h.scratch != nullptr) ahead->plan.finder->free_scratch(h.scratch);
  }
  std::free(ahead->buffer);
  delete ahead;
}

}  // namespace

look_ahead* start_look_ahead(const physical_disk* disk, const look_ahead_plan& plan) {
  look_ahead* ahead = new (std::nothrow) look_ahead;
  if (ahead == nullptr) return nullptr;
  ahead->disk = disk;
  ahead->plan = plan;
  ahead->helper_count = std::clamp(plan.helpers, 1, kMostHelpers);
  ahead->window = kWindowPiecesPerHelper * static_cast<std::uint64_t>(ahead->helper_count);
  ahead->piece_buffer_bytes =
      static_cast<std::size_t>(round_up(plan.piece_bytes + plan.reach, 4096));
  const int buffers = ahead->helper_count + kKeptPieces;
  ahead->buffer = allocate_huge_page_buffer(ahead->piece_buffer_bytes * buffers);
  if (ahead->buffer == nullptr) {
    delete ahead;
    return nullptr;
  }
  // The helpers' own buffers are the first ones; the rest are spare.
  for (int i = ahead->helper_count; i < buffers; ++i)
    ahead->spare.push_back(ahead->buffer + i * ahead->piece_buffer_bytes);
  std::string error;
  for (int i = 0; i < ahead->helper_count; ++i) {
    ahead->helpers[i].scratch = plan.finder->new_scratch(*plan.finder, &error);
    if (ahead->helpers[i].scratch == nullptr) {
      end_helpers(ahead);
      return nullptr;
    }
  }
  // The helpers take no signals: they are the run's main thread's.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  for (int i = 0; i < ahead->helper_count && started; ++i) {
    try {
      ahead->helpers[i].thread = std::thread(helper_loop, ahead, ahead->helpers[i].scratch,
                                             ahead->buffer + i * ahead->piece_buffer_bytes);
    } catch (...) {
      started = false;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    end_helpers(ahead);
    return nullptr;
  }
  return ahead;
}

bool take_read_piece(look_ahead* ahead, std::uint64_t index, read_piece* piece) {
  if (ahead == nullptr || index >= ahead->plan.piece_count) return false;
  std::unique_lock<std::mutex> lock(ahead->mutex);
  ahead->run_at = index;
  // The pieces behind the run need their bytes no more.
  for (std::uint64_t i = 0; i < ahead->window; ++i)
    if (ahead->slots[i].index < index) give_back(ahead, &ahead->slots[i]);
  ahead->changed.notify_all();
  slot& s = ahead->slots[index % ahead->window];
  if (s.index != index) {
    // Not reached by a helper: the run's, and the helpers leave it be.
    s.index = index;
    s.state = piece_state::the_runs;
    return false;
  }
  ahead->changed.wait(lock, [&s] { return s.state != piece_state::working; });
  if (s.state == piece_state::the_runs) return false;
  // The slot stays the run's until it moves on to the next piece (the
  // helpers claim only slots of pieces behind the run).
  piece->clean = s.state == piece_state::clean;
  piece->head = piece->clean ? s.edges.data() : s.bytes;
  piece->tail = piece->clean ? s.edges.data() + ahead->plan.head_bytes
                             : s.bytes + ahead->plan.piece_bytes - ahead->plan.tail_bytes;
  piece->container_starts = &s.starts;
  return true;
}

void stop_look_ahead(look_ahead* ahead) {
  if (ahead != nullptr) end_helpers(ahead);
}
