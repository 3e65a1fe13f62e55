#include "platform/read_ahead.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr std::size_t kChunkBytes = 512 * 1024;
constexpr std::size_t kChunks = 4;
// How long a request waiting for the worker spins before it sleeps: about
// the time one chunk takes to arrive from the page cache.  Waking a sleeping
// thread costs more than that on every chunk.
constexpr auto kSpinTime = std::chrono::microseconds(300);

struct chunk {
  std::uint64_t offset;
  std::size_t bytes;  // valid bytes from offset
  bool complete;      // all kChunkBytes were read: more may follow
  std::unique_ptr<unsigned char[]> data;
};

}  // namespace

struct read_ahead {
  int fd;
  std::mutex mutex;
  std::condition_variable changed;
  chunk ring[kChunks];
  std::size_t head = 0;           // oldest chunk held
  std::size_t count = 0;          // chunks held, in offset order from head
  bool reading = false;           // the worker is filling ring[(head + count) % kChunks]
  bool active = false;            // the worker has somewhere to read
  std::uint64_t next_offset = 0;  // where the worker reads next
  std::uint64_t expected = 0;     // where the next request should start
  std::uint64_t generation = 0;   // bumped whenever the ring is thrown away
  bool consumer_sleeping = false;
  // Counts every change the worker makes, so that a waiting request can
  // watch for one without taking the lock.
  std::atomic<std::uint64_t> progress{0};
};

namespace {

// Reads up to kChunkBytes at offset; stops early only at the end of the
// device or at an error.
std::size_t read_chunk(int fd, std::uint64_t offset, unsigned char* data) {
  std::size_t done = 0;
  while (done < kChunkBytes) {
    ssize_t got = pread(fd, data + done, kChunkBytes - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void worker(read_ahead* ahead) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  for (;;) {
    ahead->changed.wait(lock, [ahead] { return ahead->active && ahead->count < kChunks; });
    const std::size_t slot = (ahead->head + ahead->count) % kChunks;
    const std::uint64_t offset = ahead->next_offset;
    const std::uint64_t generation = ahead->generation;
    ahead->reading = true;
    lock.unlock();
    // Only this thread writes chunk data, and only into a slot that is not
    // held, so the consumer never reads it meanwhile.
    const std::size_t bytes = read_chunk(ahead->fd, offset, ahead->ring[slot].data.get());
    lock.lock();
    ahead->reading = false;
    if (generation == ahead->generation) {
      chunk& filled = ahead->ring[slot];
      filled.offset = offset;
      filled.bytes = bytes;
      filled.complete = bytes == kChunkBytes;
      ahead->count += 1;
      ahead->next_offset = offset + bytes;
      // After a short chunk, wait for the consumer to move on.
      if (!filled.complete) ahead->active = false;
    }
    ahead->progress.fetch_add(1, std::memory_order_release);
    if (ahead->consumer_sleeping) ahead->changed.notify_all();
  }
}

// Throws the ring away and reads on from `offset`.  Caller holds the lock.
void restart_at(read_ahead* ahead, std::uint64_t offset) {
  ahead->generation += 1;
  ahead->count = 0;
  ahead->next_offset = offset;
  ahead->expected = offset;
  ahead->active = true;
  ahead->changed.notify_all();
}

bool chunk_or_nothing_coming(const read_ahead* ahead) {
  return ahead->count > 0 || (!ahead->active && !ahead->reading);
}

// Waits until a chunk is held or the worker has stopped: first spinning
// without the lock, then asleep.
void wait_for_chunk(read_ahead* ahead, std::unique_lock<std::mutex>& lock) {
  if (chunk_or_nothing_coming(ahead)) return;
  const std::uint64_t seen = ahead->progress.load(std::memory_order_acquire);
  lock.unlock();
  const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
  while (ahead->progress.load(std::memory_order_acquire) == seen &&
         std::chrono::steady_clock::now() < give_up) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  ahead->consumer_sleeping = true;
  ahead->changed.wait(lock, [ahead] { return chunk_or_nothing_coming(ahead); });
  ahead->consumer_sleeping = false;
}

}  // namespace

read_ahead* start_read_ahead(int fd) {
  read_ahead* ahead = new (std::nothrow) read_ahead;
  if (ahead == nullptr) return nullptr;
  ahead->fd = fd;
  for (chunk& c : ahead->ring) {
    c.data.reset(new (std::nothrow) unsigned char[kChunkBytes]);
    if (!c.data) {
      delete ahead;
      return nullptr;
    }
  }
  // The worker is detached and never stopped: like the disk handle it
  // serves, it lasts until the process ends.
  try {
    std::thread(worker, ahead).detach();
  } catch (...) {
    delete ahead;
    return nullptr;
  }
  return ahead;
}

std::size_t serve_from_read_ahead(read_ahead* ahead, std::uint64_t offset, unsigned char* out,
                                  std::size_t length) {
  std::unique_lock<std::mutex> lock(ahead->mutex);
  if (!ahead->active && ahead->count == 0) restart_at(ahead, offset);
  if (offset != ahead->expected) restart_at(ahead, offset);
  std::size_t served = 0;
  while (served < length) {
    wait_for_chunk(ahead, lock);
    if (ahead->count == 0) break;  // the worker stopped at a short chunk
    chunk& oldest = ahead->ring[ahead->head];
    const std::uint64_t position = offset + served;
    const std::uint64_t chunk_end = oldest.offset + oldest.bytes;
    if (position < oldest.offset || position > chunk_end) break;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - served, chunk_end - position));
    std::memcpy(out + served, oldest.data.get() + (position - oldest.offset), take);
    served += take;
    if (position + take == chunk_end) {
      const bool more_follows = oldest.complete;
      ahead->head = (ahead->head + 1) % kChunks;
      ahead->count -= 1;
      ahead->changed.notify_all();
      if (!more_follows) break;
    }
  }
  if (served < length) {
    // The caller reads the rest itself; resume after this request.
    restart_at(ahead, offset + length);
  } else {
    ahead->expected = offset + length;
  }
  return served;
}
