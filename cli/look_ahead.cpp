#include "cli/look_ahead.h"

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
// How far ahead of the run the helper may read, in pieces.
constexpr std::uint64_t kWindowPieces = 8;
constexpr std::uint64_t kNoPiece = UINT64_MAX;

enum class piece_state { working, clean, not_clean, the_runs };

struct slot {
  std::uint64_t index = kNoPiece;
  piece_state state = piece_state::the_runs;
  std::vector<unsigned char> edges;  // head, then tail, of a clean piece
  std::vector<std::uint64_t> starts;  // container starts in a clean piece
};

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

}  // namespace

struct look_ahead {
  const physical_disk* disk = nullptr;
  look_ahead_plan plan{};
  matcher_scratch* scratch = nullptr;
  unsigned char* buffer = nullptr;  // a piece and its reach
  std::size_t buffer_bytes = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::uint64_t run_at = 0;  // the piece the run is at
  slot slots[kWindowPieces];
};

namespace {

// The highest piece of the window that nobody holds: the run works up from
// the bottom, so the helper starts at the top, and the two meet late.
std::uint64_t piece_to_claim(const look_ahead* ahead) {
  const std::uint64_t top =
      std::min(ahead->run_at + kWindowPieces, ahead->plan.piece_count);
  for (std::uint64_t index = top; index > ahead->run_at + 1;) {
    --index;
    const slot& s = ahead->slots[index % kWindowPieces];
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

// Reads piece `index` with its reach and says whether an occurrence starts in it.
piece_state search_piece(look_ahead* ahead, std::uint64_t index, std::vector<unsigned char>* edges,
                         std::vector<std::uint64_t>* starts) {
  const look_ahead_plan& plan = ahead->plan;
  const std::uint64_t stream_offset = index * plan.piece_bytes;
  const std::size_t length = ahead->buffer_bytes;
  if (read_disk_bytes(ahead->disk, plan.first_byte + stream_offset, ahead->buffer, length) !=
      NO_ERROR)
    return piece_state::not_clean;
  starts->clear();
  any_start seen{&plan, plan.first_byte + stream_offset, starts};
  const match_sink sink{&seen, note_start};
  std::string error;
  if (!plan.finder->scan(*plan.finder, ahead->scratch, ahead->buffer, length, stream_offset,
                         sink, &error) ||
      seen.found)
    return piece_state::not_clean;
  const unsigned char* piece = ahead->buffer;
  edges->assign(piece, piece + plan.head_bytes);
  edges->insert(edges->end(), piece + plan.piece_bytes - plan.tail_bytes, piece + plan.piece_bytes);
  return piece_state::clean;
}

void helper_loop(look_ahead* ahead) {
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
    slot& s = ahead->slots[index % kWindowPieces];
    s.index = index;
    s.state = piece_state::working;
    lock.unlock();
    const piece_state state = search_piece(ahead, index, &edges, &starts);
    lock.lock();
    s.state = state;
    if (state == piece_state::clean) {
      s.edges.swap(edges);
      s.starts.swap(starts);
    }
    ahead->changed.notify_all();
  }
}

}  // namespace

bool plan_look_ahead(const matcher& finder, std::uint64_t first_byte, std::uint64_t disk_bytes,
                     std::uint32_t track_bytes, std::uint64_t range_tracks, std::size_t reach,
                     std::size_t context, look_ahead_plan* plan) {
  if (track_bytes == 0 || track_bytes % kSectorSize != 0 || usable_cores() < 2)
    return false;
  look_ahead_plan p{};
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
  // Fewer than three pieces: the helper would only start and stop.
  if (p.piece_count < 3) return false;
  *plan = p;
  return true;
}

look_ahead* start_look_ahead(const physical_disk* disk, const look_ahead_plan& plan) {
  look_ahead* ahead = new (std::nothrow) look_ahead;
  if (ahead == nullptr) return nullptr;
  ahead->disk = disk;
  ahead->plan = plan;
  std::string error;
  ahead->scratch = plan.finder->new_scratch(*plan.finder, &error);
  if (ahead->scratch == nullptr) {
    delete ahead;
    return nullptr;
  }
  ahead->buffer_bytes = static_cast<std::size_t>(plan.piece_bytes + plan.reach);
  ahead->buffer = allocate_huge_page_buffer(ahead->buffer_bytes);
  if (ahead->buffer == nullptr) {
    plan.finder->free_scratch(ahead->scratch);
    delete ahead;
    return nullptr;
  }
  // The helper takes no signals: they are the run's main thread's.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    ahead->thread = std::thread(helper_loop, ahead);
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    plan.finder->free_scratch(ahead->scratch);
    std::free(ahead->buffer);
    delete ahead;
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ahead;
}

bool take_clean_piece(look_ahead* ahead, std::uint64_t index, clean_piece* piece) {
  if (ahead == nullptr || index >= ahead->plan.piece_count) return false;
  std::unique_lock<std::mutex> lock(ahead->mutex);
  ahead->run_at = index;
  ahead->changed.notify_all();
  slot& s = ahead->slots[index % kWindowPieces];
  if (s.index != index) {
    // Not reached by the helper: the run's, and the helper leaves it be.
    s.index = index;
    s.state = piece_state::the_runs;
    return false;
  }
  ahead->changed.wait(lock, [&s] { return s.state != piece_state::working; });
  if (s.state != piece_state::clean) return false;
  piece->head = s.edges.data();
  piece->tail = s.edges.data() + ahead->plan.head_bytes;
  piece->container_starts = &s.starts;
  return true;
}

void stop_look_ahead(look_ahead* ahead) {
  if (ahead == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(ahead->mutex);
    ahead->stop = true;
  }
  ahead->changed.notify_all();
  ahead->thread.join();
  ahead->plan.finder->free_scratch(ahead->scratch);
  std::free(ahead->buffer);
  delete ahead;
}
