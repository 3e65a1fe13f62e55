#include "readers/block_device_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/failure_note.h"
#include "readers/image_format.h"

namespace {

struct block_device {
  int buffered_fd;
  int direct_fd;  // -1 when the device cannot be read directly
  // Set once a direct read has been refused: from then on every read goes
  // through the page cache.
  std::atomic<bool> direct_refused{false};
};

APIRET read_block_device(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                         std::size_t length) {
  block_device* device = static_cast<block_device*>(reader->state);
  if (device->direct_fd >= 0 && !device->direct_refused.load(std::memory_order_relaxed)) {
    const APIRET rc = pread_exactly(device->direct_fd, offset, buffer, length);
    // EINVAL: this device (or the driver under it) does not take direct
    // reads after all.  Requests stay aligned, which buffered reads accept.
    if (rc != ERROR_INVALID_PARAMETER) return rc;
    device->direct_refused.store(true, std::memory_order_relaxed);
  }
  return pread_exactly(device->buffered_fd, offset, buffer, length);
}

// A descriptor for direct reads of the device `wanted`, or -1.
int open_direct(const char* path, const struct stat& wanted) {
  struct stat got;
  const int direct_fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (direct_fd < 0) return -1;
  // The path must still name the device that was checked.
  if (fstat(direct_fd, &got) != 0 || !S_ISBLK(got.st_mode) || got.st_rdev != wanted.st_rdev) {
    close(direct_fd);
    return -1;
  }
  return direct_fd;
}

void close_block_device(disk_reader* reader) {
  block_device* device = static_cast<block_device*>(reader->state);
  close(device->buffered_fd);
  if (device->direct_fd >= 0) close(device->direct_fd);
  delete device;
  reader->state = nullptr;
}

}  // namespace

APIRET open_block_device_reader(const char* path, int fd, const struct stat& info,
                                disk_reader* reader) {
  std::uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
    note_failure("%s: its size cannot be read: %s", path, std::strerror(errno));
    return rc_from_errno(errno);
  }
  int logical_sector = 512;
  if (ioctl(fd, BLKSSZGET, &logical_sector) != 0 || logical_sector < 512 ||
      logical_sector > static_cast<int>(kReadBufferAlignment) ||
      (logical_sector & (logical_sector - 1)) != 0)
    logical_sector = 512;
  block_device* device = new (std::nothrow) block_device;
  if (device == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  device->buffered_fd = fd;
  device->direct_fd = open_direct(path, info);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  reader->size_bytes = size;
  // Whole logical sectors even through the page cache: a buffered read of a
  // 4096-byte-sector device is done in those units anyway.
  reader->alignment = static_cast<std::uint32_t>(logical_sector);
  const bool direct = device->direct_fd >= 0;
  // Direct reads wait for the device: large requests, several at a time on
  // worker threads.  Through the page cache the kernel reads ahead itself,
  // and the search reads straight into the memory it scans.
  reader->read_ahead_chunk_bytes = 1024 * 1024;
  reader->read_ahead_requests = direct ? 3 : 0;
  reader->read_at = read_block_device;
  reader->state = device;
  set_reader_kind(reader, "block device");
  reader->sector_bytes = static_cast<std::uint32_t>(logical_sector);
  // Read as it is, byte for byte.
  reader->format = format_info(image_format::raw).name;
  reader->close = close_block_device;
  return NO_ERROR;
}
