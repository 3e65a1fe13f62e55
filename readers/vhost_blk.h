// Reading a block device that an image server exports over the vhost-user
// protocol (a vhost-user-blk export): the server writes what it reads
// straight into memory this process shares with it, where the socket of an
// NBD connection would copy every byte twice more.  One queue, a few
// requests in flight; the server only ever sees the shared memory (its
// rings and data slots), never this process's own buffers.
#ifndef PLATTERHUNT_READERS_VHOST_BLK_H_
#define PLATTERHUNT_READERS_VHOST_BLK_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct vhost_blk;

// Reads are in sectors of this size: offsets and lengths are multiples.
constexpr std::uint32_t kVhostSectorBytes = 512;

// Sets up the device over the connected socket `fd` (taken over, closed on
// failure too); null with the reason when the server does not answer as
// one within `stall_seconds`.
vhost_blk* connect_vhost_blk(int fd, int stall_seconds, std::string* error);

enum class vhost_read { ok, failed, broken };

// One stretch to read: [offset, offset + length) into `into`.
struct vhost_range {
  std::uint64_t offset;
  unsigned char* into;
  std::size_t length;
  vhost_read result;  // set by read_vhost_blk
};

// Reads every range, with requests for several of them in flight at once.
// Each range's result: `ok`; `failed` when the server answered that it
// could not read some of it (the connection is still good); `broken` when
// the connection ended, the server broke the protocol, or nothing moved
// for `stall_seconds` (nothing more is read over it).
void read_vhost_blk(vhost_blk* device, vhost_range* ranges, std::size_t count, int stall_seconds);

// Closes the connection and frees the shared memory.
void close_vhost_blk(vhost_blk* device);

#endif  // PLATTERHUNT_READERS_VHOST_BLK_H_
