/*
 * Reads a block device served by another process over the vhost-user protocol, with this side
 * acting as the virtio driver. Connecting creates shared memory and two eventfds, then hands them
 * to the server over the socket. After that, requests and data travel through the shared memory: a
 * read fills free slots, kicks the server, waits for completions and copies each slot's data to
 * the caller. One flag records that the connection can no longer be used, and once set it stays
 * set. The device keeps its own ring positions without locking, so calls on one device must not
 * overlap.
 */
#include "readers/vhost_blk.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "base/descriptor_passing.h"

namespace {

// The protocol's messages this program sends (a header, then the payload).
enum request_code : std::uint32_t {
  kGetFeatures = 1,
  kSetFeatures = 2,
  kSetOwner = 3,
  kSetMemTable = 5,
  kSetVringNum = 8,
  kSetVringAddr = 9,
  kSetVringBase = 10,
  kSetVringKick = 12,
  kSetVringCall = 13,
  kGetProtocolFeatures = 15,
  kSetProtocolFeatures = 16,
  kSetVringEnable = 18,
};
// These two go in the header's flags: the protocol version in every message sent, and the bit that
// marks a reply.
constexpr std::uint32_t kVersion1 = 0x1;
constexpr std::uint32_t kReplyFlag = 0x4;
// Feature bits 30 and 32: the server has a second, protocol-level feature set, and the device
// follows virtio 1.
constexpr std::uint64_t kProtocolFeatures = std::uint64_t{1} << 30;
constexpr std::uint64_t kVirtioVersion1 = std::uint64_t{1} << 32;

struct message_header {
  std::uint32_t request;
  std::uint32_t flags;
  std::uint32_t size;
};

// A table with exactly one region, the whole shared memory. It gives the region two addresses: the
// guest address used in descriptors and the user address used for the ring's own location.
struct memory_table {
  std::uint32_t regions;
  std::uint32_t padding;
  std::uint64_t guest_address;
  std::uint64_t size;
  std::uint64_t user_address;
  std::uint64_t mmap_offset;
};

struct vring_state {
  std::uint32_t index;
  std::uint32_t number;
};

// The ring addresses are addresses in this process, which the server translates through the memory
// table's user address.
struct vring_address {
  std::uint32_t index;
  std::uint32_t flags;
  std::uint64_t descriptors;
  std::uint64_t used;
  std::uint64_t available;
  std::uint64_t log;
};

// The split virtqueue, laid out as virtio devices expect it.
struct ring_descriptor {
  std::uint64_t address;  // in the shared memory: its offset (guest address 0 is its start)
  std::uint32_t length;
  std::uint16_t flags;
  std::uint16_t next;
};
// The first flag says that `next` continues the chain, the second that the server writes the
// buffer instead of reading it.
constexpr std::uint16_t kDescriptorNext = 1;
constexpr std::uint16_t kDescriptorWrite = 2;

// `id` is the index of the first descriptor of the finished chain, which is how a completion is
// traced to its slot.
struct used_element {
  std::uint32_t id;
  std::uint32_t length;
};

// A block read request's header; the status byte follows the data.
struct block_request {
  std::uint32_t type;  // 0: read
  std::uint32_t priority;
  std::uint64_t sector;
};

// Four slots of three descriptors use 12 of the 16 entries, so the ring cannot overflow. The size
// is a power of two, as a split ring requires, which also keeps the index modulo right when the
// 16-bit counters wrap.
constexpr std::uint16_t kQueueSize = 16;
constexpr int kSlots = 4;  // requests in flight, three descriptors each
constexpr std::size_t kSlotBytes = std::size_t{1} << 20;

// The shared memory: the ring first, then one data slot per request.
constexpr std::size_t kDescriptorsAt = 0;
// The parts do not overlap: 16 descriptors of 16 bytes end at 256, the available ring needs 36
// bytes, the used ring 132, and four request entries end at 3200.
constexpr std::size_t kAvailableAt = 1024;
constexpr std::size_t kUsedAt = 2048;
constexpr std::size_t kRequestsAt = 3072;  // one header and status per slot, 32 bytes each
constexpr std::size_t kDataAt = 4096;
constexpr std::size_t kSharedBytes = kDataAt + kSlots * kSlotBytes;

// Waits are cut into slices of this length so that the time limit is looked at even when nothing
// happens.
constexpr int kPollMilliseconds = 200;

}  // namespace

// The defaults mark what is not yet acquired, so release() can take a device at any stage of
// connecting. `next_available` and `used_seen` count on without being reduced to the ring size and
// wrap at 65536.
struct vhost_blk {
  int socket = -1;
  int kick = -1;
  int call = -1;
  int memory_fd = -1;
  unsigned char* shared = nullptr;
  std::uint16_t next_available = 0;
  std::uint16_t used_seen = 0;
  bool broken = false;
};

namespace {

ring_descriptor* descriptors(vhost_blk* device) {
  return reinterpret_cast<ring_descriptor*>(device->shared + kDescriptorsAt);
}
// Both rings begin with 16-bit flags, then a 16-bit index, then the entries, hence the offsets 2
// and 4. The available flags stay 0, which asks the server to signal completions.
std::uint16_t* available_index(vhost_blk* device) {
  return reinterpret_cast<std::uint16_t*>(device->shared + kAvailableAt + 2);
}
std::uint16_t* available_ring(vhost_blk* device) {
  return reinterpret_cast<std::uint16_t*>(device->shared + kAvailableAt + 4);
}
std::uint16_t* used_index(vhost_blk* device) {
  return reinterpret_cast<std::uint16_t*>(device->shared + kUsedAt + 2);
}
used_element* used_ring(vhost_blk* device) {
  return reinterpret_cast<used_element*>(device->shared + kUsedAt + 4);
}
// Slot 2, for example, has its header at 3136, its status byte at 3152 and its data at 2101248.
std::size_t request_at(int slot) { return kRequestsAt + static_cast<std::size_t>(slot) * 32; }
std::size_t status_at(int slot) { return request_at(slot) + sizeof(block_request); }
std::size_t data_at(int slot) { return kDataAt + static_cast<std::size_t>(slot) * kSlotBytes; }

// The payload may be no larger than a memory_table, the size of the local buffer. A short send
// counts as failure; `fd` is -1 when no descriptor goes along.
bool send_message(int socket, std::uint32_t request, const void* payload, std::uint32_t size,
                  int fd) {
  unsigned char bytes[sizeof(message_header) + sizeof(memory_table)];
  const message_header header{request, kVersion1, size};
  std::memcpy(bytes, &header, sizeof header);
  if (size > 0) std::memcpy(bytes + sizeof header, payload, size);
  const std::size_t length = sizeof header + size;
  return send_with_descriptor(socket, bytes, length, fd) == static_cast<ssize_t>(length);
}

// Receives exactly `size` bytes, waiting at most `stall_seconds` in all.
bool receive_exactly(int socket, void* into, std::size_t size, int stall_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stall_seconds);
  auto* bytes = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < size) {
    pollfd wait{socket, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (poll(&wait, 1, kPollMilliseconds) < 0 && errno != EINTR) return false;
    // Readable data is looked for before a hang-up, so bytes sent just before the server closed
    // are still received.
    if ((wait.revents & POLLIN) == 0) {
      if (wait.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
      continue;
    }
    const ssize_t n = recv(socket, bytes + got, size - got, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return true;
}

// The reply must name the same request, carry the reply flag and hold exactly eight bytes;
// otherwise the exchange fails.
bool ask_u64(int socket, std::uint32_t request, int stall_seconds, std::uint64_t* value) {
  message_header reply{};
  return send_message(socket, request, nullptr, 0, -1) &&
         receive_exactly(socket, &reply, sizeof reply, stall_seconds) &&
         reply.request == request && (reply.flags & kReplyFlag) != 0 &&
         reply.size == sizeof *value && receive_exactly(socket, value, sizeof *value, stall_seconds);
}

bool tell_u64(int socket, std::uint32_t request, std::uint64_t value, int fd = -1) {
  return send_message(socket, request, &value, sizeof value, fd);
}

bool tell_state(int socket, std::uint32_t request, std::uint32_t number) {
  const vring_state state{0, number};
  return send_message(socket, request, &state, sizeof state, -1);
}

// Negotiates the features and sets up queue 0 over the shared memory.
bool set_up(vhost_blk* device, int stall_seconds, std::string* error) {
  const int s = device->socket;
  std::uint64_t offered = 0;
  if (!ask_u64(s, kGetFeatures, stall_seconds, &offered)) {
    *error = "the image server did not answer as a vhost-user device";
    return false;
  }
  // Only features that the server offered may be accepted, so the two wanted ones are masked with
  // the offer.
  const std::uint64_t wanted = offered & (kProtocolFeatures | kVirtioVersion1);
  bool sent = tell_u64(s, kSetFeatures, wanted);
  if (sent && (wanted & kProtocolFeatures) != 0) {
    std::uint64_t protocol = 0;
    // The server's protocol features are read but none is accepted.
    sent = ask_u64(s, kGetProtocolFeatures, stall_seconds, &protocol) &&
           tell_u64(s, kSetProtocolFeatures, 0);
  }
  const auto base = reinterpret_cast<std::uintptr_t>(device->shared);
  const memory_table table{1, 0, 0, kSharedBytes, base, 0};
  const vring_address address{0, 0, base + kDescriptorsAt, base + kUsedAt, base + kAvailableAt, 0};
  // The memory table goes before the ring addresses, which only have meaning through it. The base
  // of 0 matches the counters in a new device, and the payload 0 sent with each eventfd is the
  // queue's index. The kick descriptor goes last, when the server has the rest of the queue's
  // setup.
  sent = sent && send_message(s, kSetOwner, nullptr, 0, -1) &&
         send_message(s, kSetMemTable, &table, sizeof table, device->memory_fd) &&
         tell_state(s, kSetVringNum, kQueueSize) &&
         send_message(s, kSetVringAddr, &address, sizeof address, -1) &&
         tell_state(s, kSetVringBase, 0) && tell_u64(s, kSetVringCall, 0, device->call) &&
         tell_u64(s, kSetVringKick, 0, device->kick);
  // With the protocol features, a queue starts disabled.
  if (sent && (wanted & kProtocolFeatures) != 0) sent = tell_state(s, kSetVringEnable, 1);
  if (!sent) *error = "the image server's vhost-user connection ended while it was set up";
  return sent;
}

// Fills one free slot and hands it to the server. `offset` must be a multiple of
// kVhostSectorBytes, since the division drops any remainder, and `length` at most kSlotBytes.
void submit(vhost_blk* device, int slot, std::uint64_t offset, std::size_t length) {
  unsigned char* shared = device->shared;
  block_request request{0, 0, offset / kVhostSectorBytes};
  std::memcpy(shared + request_at(slot), &request, sizeof request);
  // Success is 0, so a status byte the server never writes counts as a failed read.
  shared[status_at(slot)] = 0xFF;
  ring_descriptor* table = descriptors(device);
  // Slot 2 always uses descriptors 6, 7 and 8: the header, the data and the status byte. Fixed
  // places mean no list of free descriptors is needed.
  const auto head = static_cast<std::uint16_t>(slot * 3);
  table[head] = {request_at(slot), sizeof request, kDescriptorNext,
                 static_cast<std::uint16_t>(head + 1)};
  table[head + 1] = {data_at(slot), static_cast<std::uint32_t>(length),
                     kDescriptorNext | kDescriptorWrite, static_cast<std::uint16_t>(head + 2)};
  table[head + 2] = {status_at(slot), 1, kDescriptorWrite, 0};
  available_ring(device)[device->next_available % kQueueSize] = head;
  ++device->next_available;
  // The release store makes the descriptors and the ring entry visible before the new index;
  // without it the server could follow a chain that is not yet written.
  __atomic_store_n(available_index(device), device->next_available, __ATOMIC_RELEASE);
  const std::uint64_t one = 1;
  if (write(device->kick, &one, sizeof one) != sizeof one) device->broken = true;
}

// Waits for the server to signal completions, or for the connection to
// end; false when it ended or nothing came for `stall_seconds`.
bool wait_for_completion(vhost_blk* device, std::chrono::steady_clock::time_point since,
                         int stall_seconds) {
  for (;;) {
    // Looked at before each poll, so completions whose signal was already consumed are not waited
    // for again. `since` is the time of the last progress, not of this call.
    if (__atomic_load_n(used_index(device), __ATOMIC_ACQUIRE) != device->used_seen) return true;
    pollfd waits[2] = {{device->call, POLLIN, 0}, {device->socket, POLLIN, 0}};
    const int ready = poll(waits, 2, kPollMilliseconds);
    if (ready < 0 && errno != EINTR) return false;
    // The server sends nothing unasked: anything on the socket is its end.
    if (waits[1].revents != 0) return false;
    if (waits[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd's counter; otherwise poll would return at once from then on.
      // The loop then looks at the index again, as a signal alone proves no completion.
      if (read(device->call, &count, sizeof count) < 0 && errno != EAGAIN) return false;
    }
    if (std::chrono::steady_clock::now() - since > std::chrono::seconds(stall_seconds))
      return false;
  }
}

void release(vhost_blk* device) {
  for (int fd : {device->socket, device->kick, device->call, device->memory_fd})
    if (fd >= 0) close(fd);
  if (device->shared != nullptr) munmap(device->shared, kSharedBytes);
  delete device;
}

}  // namespace

// Takes over `fd` in every case: it is closed on failure, and otherwise by close_vhost_blk.
vhost_blk* connect_vhost_blk(int fd, int stall_seconds, std::string* error) {
  vhost_blk* device = new (std::nothrow) vhost_blk;
  if (device == nullptr) {
    close(fd);
    *error = "out of memory";
    return nullptr;
  }
  device->socket = fd;
  device->kick = eventfd(0, EFD_CLOEXEC);
  // Only this end is read here, so it is non-blocking: a read that finds no signal returns EAGAIN
  // instead of hanging.
  device->call = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  device->memory_fd = memfd_create("image-server-ring", MFD_CLOEXEC);
  // The new memory is all zeros once sized, so both ring indexes start at 0, like the device's
  // counters.
  if (device->kick < 0 || device->call < 0 || device->memory_fd < 0 ||
      ftruncate(device->memory_fd, kSharedBytes) != 0) {
    *error = std::string("no shared memory for the image server: ") + std::strerror(errno);
    release(device);
    return nullptr;
  }
  void* shared =
      mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, device->memory_fd, 0);
  if (shared == MAP_FAILED) {
    *error = std::string("no shared memory for the image server: ") + std::strerror(errno);
    release(device);
    return nullptr;
  }
  device->shared = static_cast<unsigned char*>(shared);
  if (!set_up(device, stall_seconds, error)) {
    release(device);
    return nullptr;
  }
  return device;
}

// Splits the ranges into pieces of at most kSlotBytes and keeps up to kSlots of them in flight;
// they may finish in any order. A range of 2.5 MiB becomes pieces of 1, 1 and 0.5 MiB. Each range
// ends with its own result, and only one marked ok is wholly filled.
void read_vhost_blk(vhost_blk* device, vhost_range* ranges, std::size_t count,
                    int stall_seconds) {
  for (std::size_t i = 0; i < count; ++i) ranges[i].result = vhost_read::ok;
  // Which range and where in it each slot's request reads.
  std::size_t slot_range[kSlots] = {};
  std::size_t slot_from[kSlots] = {};
  std::size_t slot_length[kSlots] = {};
  bool in_flight[kSlots] = {};
  int flying = 0;
  std::size_t range = 0, from = 0;  // the next piece to ask for
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    for (int slot = 0; slot < kSlots && !device->broken; ++slot) {
      if (in_flight[slot]) continue;
      // Moves on when a range is fully asked for, is empty, or has already failed, so no more
      // pieces of a failed range are requested.
      while (range < count && (from >= ranges[range].length ||
                               ranges[range].result != vhost_read::ok)) {
        ++range;
        from = 0;
      }
      if (range == count) break;
      const std::size_t piece = std::min(kSlotBytes, ranges[range].length - from);
      slot_range[slot] = range;
      slot_from[slot] = from;
      slot_length[slot] = piece;
      in_flight[slot] = true;
      ++flying;
      submit(device, slot, ranges[range].offset + from, piece);
      from += piece;
    }
    if (flying == 0 && !device->broken) return;
    if (device->broken || !wait_for_completion(device, since, stall_seconds)) break;
    const std::uint16_t used = __atomic_load_n(used_index(device), __ATOMIC_ACQUIRE);
    // More completions than requests in flight, or one for a request not
    // made: the server is not keeping to the protocol.
    if (static_cast<std::uint16_t>(used - device->used_seen) > flying) break;
    bool strange = false;
    for (; !strange && device->used_seen != used; ++device->used_seen) {
      // Copied out of the shared memory first, so the id that is checked is also the one used.
      const used_element done = used_ring(device)[device->used_seen % kQueueSize];
      const int slot = static_cast<int>(done.id / 3);
      strange = done.id % 3 != 0 || slot >= kSlots || !in_flight[slot];
      if (strange) break;
      in_flight[slot] = false;
      --flying;
      vhost_range& target = ranges[slot_range[slot]];
      if (device->shared[status_at(slot)] != 0)
        target.result = vhost_read::failed;
      else if (target.result == vhost_read::ok)
        std::memcpy(target.into + slot_from[slot], device->shared + data_at(slot),
                    slot_length[slot]);
    }
    if (strange) break;
    // Each batch of completions restarts the stall limit, so a long read may take any time as long
    // as it progresses.
    since = std::chrono::steady_clock::now();
  }
  // The connection is of no more use: what was not read whole is broken.
  device->broken = true;
  for (int slot = 0; slot < kSlots; ++slot)
    if (in_flight[slot]) ranges[slot_range[slot]].result = vhost_read::broken;
  // Covers what was never asked for: the rest of the current range and the ranges after it.
  // Earlier ranges with nothing in flight keep their results.
  for (std::size_t i = range; i < count; ++i)
    if (ranges[i].result == vhost_read::ok && (i > range || from < ranges[i].length))
      ranges[i].result = vhost_read::broken;
}

void close_vhost_blk(vhost_blk* device) {
  if (device != nullptr) release(device);
}
