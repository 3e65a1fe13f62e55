#include "platform/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Failed chunks remembered; the run ends at the first one anyway.
constexpr std::size_t kMaxFailedRegions = 64;

enum class slot_state { reading, ready, failed };

struct slot {
  std::uint64_t offset;
  std::size_t length;
  slot_state state;
  unsigned char* data;
};

struct region {
  std::uint64_t start;
  std::uint64_t end;
};

}  // namespace

struct read_ahead {
  const disk_reader* reader;
  std::size_t chunk_bytes;
  std::size_t slot_count;
  std::unique_ptr<slot[]> slots;
  unsigned char* ring = nullptr;  // the slots' data, one after the other
  std::mutex mutex;
  std::condition_variable work;  // workers wait here for a chunk to read
  std::condition_variable done;  // requests wait here for a chunk to arrive
  std::size_t head = 0;          // oldest claimed chunk
  std::size_t count = 0;         // claimed chunks, in offset order from head
  std::size_t in_flight = 0;     // chunks being read right now
  // False while nothing should be read ahead: before the first request,
  // during a restart, and from a failed chunk until requests have passed it.
  bool active = false;
  std::uint64_t next_offset = 0;  // where the next chunk starts
  // The last request: the next one is in sequence when it starts within it
  // or at its end.  Nowhere before the first one.
  std::uint64_t last_start = UINT64_MAX;
  std::uint64_t expected = UINT64_MAX;
  std::vector<region> failed;  // chunks whose read failed: never read again
  bool consumer_waiting = false;
  bool stopped = false;  // for good: nothing is read ahead any more
};

namespace {

std::size_t next_chunk_length(const read_ahead* ahead) {
  const std::uint64_t size = ahead->reader->size_bytes;
  if (ahead->next_offset >= size) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(ahead->chunk_bytes, size - ahead->next_offset));
}

bool overlaps_failure(const read_ahead* ahead, std::uint64_t start, std::uint64_t end) {
  for (const region& failure : ahead->failed)
    if (start < failure.end && failure.start < end) return true;
  return false;
}

bool can_claim(const read_ahead* ahead) {
  if (ahead->stopped || !ahead->active || ahead->count == ahead->slot_count) return false;
  const std::size_t length = next_chunk_length(ahead);
  return length > 0 && !overlaps_failure(ahead, ahead->next_offset, ahead->next_offset + length);
}

void remember_failure(read_ahead* ahead, const slot& chunk) {
  if (ahead->failed.size() == kMaxFailedRegions) ahead->failed.erase(ahead->failed.begin());
  ahead->failed.push_back(region{chunk.offset, chunk.offset + chunk.length});
  // Stop here: what lies beyond is read once the requests get past it.
  ahead->active = false;
}

void worker(read_ahead* ahead) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  for (;;) {
    ahead->work.wait(lock, [ahead] { return can_claim(ahead); });
    slot& chunk = ahead->slots[(ahead->head + ahead->count) % ahead->slot_count];
    chunk.offset = ahead->next_offset;
    chunk.length = next_chunk_length(ahead);
    chunk.state = slot_state::reading;
    ahead->count += 1;
    ahead->in_flight += 1;
    ahead->next_offset += chunk.length;
    if (can_claim(ahead)) ahead->work.notify_one();
    lock.unlock();
    // Only this thread touches the slot's data until its state changes; a
    // restart waits for every read in flight.
    const APIRET rc = ahead->reader->read_at(ahead->reader, chunk.offset, chunk.data, chunk.length);
    lock.lock();
    ahead->in_flight -= 1;
    chunk.state = rc == NO_ERROR ? slot_state::ready : slot_state::failed;
    if (rc != NO_ERROR) remember_failure(ahead, chunk);
    if (ahead->consumer_waiting) ahead->done.notify_all();
  }
}

// Waits until `ready` holds.
template <typename Condition>
void wait_for(read_ahead* ahead, std::unique_lock<std::mutex>& lock, Condition ready) {
  if (ready()) return;
  ahead->consumer_waiting = true;
  ahead->done.wait(lock, ready);
  ahead->consumer_waiting = false;
}

// Throws the ring away and reads on from `offset`.  Caller holds the lock.
void restart_at(read_ahead* ahead, std::uint64_t offset, std::unique_lock<std::mutex>& lock) {
  ahead->active = false;
  wait_for(ahead, lock, [ahead] { return ahead->in_flight == 0; });
  ahead->head = 0;
  ahead->count = 0;
  ahead->next_offset = round_down(offset, ahead->reader->alignment);
  ahead->active = true;
  ahead->work.notify_all();
}

bool head_settled_or_nothing_coming(const read_ahead* ahead) {
  if (ahead->count > 0) return ahead->slots[ahead->head].state != slot_state::reading;
  return !can_claim(ahead);
}

void pop_head(read_ahead* ahead) {
  const bool was_failure = ahead->slots[ahead->head].state == slot_state::failed;
  ahead->head = (ahead->head + 1) % ahead->slot_count;
  ahead->count -= 1;
  // Past a failed chunk, reading ahead goes on.
  if (was_failure) ahead->active = true;
  ahead->work.notify_all();
}

// Moves the read-ahead to a request for [offset, end): on from where it is
// when the request follows the last one, else thrown away and restarted.
// Caller holds the lock.
void follow_request(read_ahead* ahead, std::uint64_t offset, std::uint64_t end,
                    std::unique_lock<std::mutex>& lock) {
  if (offset < ahead->last_start || offset > ahead->expected) {
    restart_at(ahead, offset, lock);
  } else if (ahead->count == 0 && offset > ahead->next_offset) {
    // Nothing is held and the requests have moved on (past a failed chunk,
    // say): read ahead from where they are.
    ahead->next_offset = round_down(offset, ahead->reader->alignment);
    ahead->active = true;
    ahead->work.notify_all();
  }
  ahead->last_start = offset;
  ahead->expected = end;
}

void release(read_ahead* ahead) {
  std::free(ahead->ring);
  delete ahead;
}

}  // namespace

read_ahead* start_read_ahead(const disk_reader* reader) {
  if (reader->read_ahead_requests < 1) return nullptr;
  read_ahead* ahead = new (std::nothrow) read_ahead;
  if (ahead == nullptr) return nullptr;
  const int requests = reader->read_ahead_requests;
  ahead->reader = reader;
  ahead->chunk_bytes = std::max<std::size_t>(
      round_down(reader->read_ahead_chunk_bytes, kReadBufferAlignment), kReadBufferAlignment);
  // Room for a chunk being read by every worker and as many waiting.
  ahead->slot_count = std::max<std::size_t>(4, 2 * static_cast<std::size_t>(requests));
  ahead->slots.reset(new (std::nothrow) slot[ahead->slot_count]());
  if (!ahead->slots) {
    delete ahead;
    return nullptr;
  }
  ahead->ring = allocate_huge_page_buffer(ahead->slot_count * ahead->chunk_bytes);
  if (ahead->ring == nullptr) {
    release(ahead);
    return nullptr;
  }
  for (std::size_t i = 0; i < ahead->slot_count; ++i)
    ahead->slots[i].data = ahead->ring + i * ahead->chunk_bytes;
  ahead->failed.reserve(kMaxFailedRegions);
  // The workers are detached and never stopped: like the disk handle they
  // serve, they last until the process ends.
  // They take no signals either: those are the program's main thread's to
  // handle, so a handler never runs beside it on another thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int started = 0;
  try {
    for (; started < requests; ++started) std::thread(worker, ahead).detach();
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started == 0) {
    release(ahead);
    return nullptr;
  }
  return ahead;
}

std::size_t serve_from_read_ahead(read_ahead* ahead, std::uint64_t offset, unsigned char* out,
                                  std::size_t length) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  if (ahead->stopped) return 0;
  follow_request(ahead, offset, offset + length, lock);
  std::size_t served = 0;
  while (served < length) {
    wait_for(ahead, lock, [ahead] { return head_settled_or_nothing_coming(ahead); });
    if (ahead->count == 0) break;
    const slot& chunk = ahead->slots[ahead->head];
    const std::uint64_t position = offset + served;
    const std::uint64_t chunk_end = chunk.offset + chunk.length;
    if (position >= chunk_end) {
      pop_head(ahead);  // wholly behind the request
      continue;
    }
    // A failed chunk is the caller's to read, track by track.
    if (chunk.state == slot_state::failed || position < chunk.offset) break;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - served, chunk_end - position));
    // The head chunk stays put until this thread pops it, so the copy needs
    // no lock, and a worker finishing a read meanwhile does not wait for it.
    const unsigned char* from = chunk.data + (position - chunk.offset);
    lock.unlock();
    std::memcpy(out + served, from, take);
    lock.lock();
    served += take;
    if (position + take == chunk_end) pop_head(ahead);
  }
  return served;
}

std::size_t view_from_read_ahead(read_ahead* ahead, std::uint64_t offset, std::size_t length,
                                 const unsigned char** bytes) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  if (ahead->stopped) return 0;
  follow_request(ahead, offset, offset, lock);
  for (;;) {
    wait_for(ahead, lock, [ahead] { return head_settled_or_nothing_coming(ahead); });
    if (ahead->count == 0) return 0;
    const slot& chunk = ahead->slots[ahead->head];
    const std::uint64_t chunk_end = chunk.offset + chunk.length;
    if (offset >= chunk_end) {
      pop_head(ahead);  // wholly behind the request
      continue;
    }
    // A failed chunk is the caller's to read, track by track.
    if (chunk.state == slot_state::failed || offset < chunk.offset) return 0;
    // The chunk stays where it is until a later request has passed it.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk_end - offset));
    *bytes = chunk.data + (offset - chunk.offset);
    ahead->expected = offset + size;
    return size;
  }
}

void stop_read_ahead(read_ahead* ahead) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  ahead->stopped = true;
  ahead->active = false;
  wait_for(ahead, lock, [ahead] { return ahead->in_flight == 0; });
}
