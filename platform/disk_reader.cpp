/*
 * Opens a path as a disk reader and reads byte spans through one. `open_disk_reader` checks what
 * kind of file the path is, then hands it to the opener for a block device, a raw file or the
 * image format detected. The opener fills in the reader, and `read_span` later works from its
 * size, alignment and `read_at`, hiding the alignment and the end of the disk from its callers.
 * System errors become return codes in `rc_from_errno`.
 */
#include "platform/disk_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/block_device_reader.h"
#include "platform/ewf_reader.h"
#include "platform/image_format.h"
#include "platform/qcow_reader.h"
#include "platform/raw_file_reader.h"
#include "platform/split_raw_reader.h"
#include "platform/vhdi_reader.h"
#include "platform/vmdk_reader.h"

namespace {

// Opens `path` read-only and makes sure it is a disk or a disk-image file.
APIRET open_read_only(const char* path, int* fd_out, struct stat* info_out) {
  // O_NONBLOCK keeps a FIFO at the path from hanging the open; it is
  // cleared again once the file is known to be a disk or an image.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return rc_from_errno(errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    // Saved first, since `close` may change errno.
    const int error = errno;
    close(fd);
    return rc_from_errno(error);
  }
  // Only regular files and block devices go on; a directory, FIFO or character device is refused
  // here.
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    close(fd);
    return ERROR_INVALID_DRIVE;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    return rc_from_errno(error);
  }
  *fd_out = fd;
  *info_out = info;
  return NO_ERROR;
}

}  // namespace

// An error without a case of its own becomes ERROR_GEN_FAILURE.
APIRET rc_from_errno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENXIO:
    case ENODEV:
      return ERROR_INVALID_DRIVE;
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case EIO:
      return ERROR_READ_FAULT;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// `aligned_alloc` wants a size that is a multiple of the alignment, hence the rounding; asking for
// 0 bytes still gets a real buffer. Null when memory is short; the caller releases it with
// `std::free`.
unsigned char* allocate_read_buffer(std::size_t bytes) {
  const std::size_t rounded = round_up(std::max<std::size_t>(bytes, 1), kReadBufferAlignment);
  return static_cast<unsigned char*>(std::aligned_alloc(kReadBufferAlignment, rounded));
}

void set_file_reader(disk_reader* reader, std::uint64_t size, int requests,
                     APIRET (*read_at)(const disk_reader*, std::uint64_t, unsigned char*,
                                       std::size_t),
                     void* state) {
  reader->size_bytes = size;
  // With alignment 1, `read_span` passes requests straight to `read_at`, without a bounce buffer.
  reader->alignment = 1;
  reader->read_ahead_chunk_bytes = 1024 * 1024;
  reader->read_ahead_requests = requests;
  reader->read_at = read_at;
  reader->state = state;
}

// On failure the descriptor opened here is closed again; for a block device or a raw file it stays
// open on success, for the reader to use.
APIRET open_disk_reader(const char* path, disk_reader* reader) {
  int fd = -1;
  struct stat info {};
  APIRET rc = open_read_only(path, &fd, &info);
  if (rc != NO_ERROR) return rc;
  if (S_ISBLK(info.st_mode)) {
    rc = open_block_device_reader(path, fd, info, reader);
    if (rc != NO_ERROR) close(fd);
    return rc;
  }
  // A disk-image file: which kind is told by what it holds.
  const image_format format =
      detect_image_format_of(path, fd, static_cast<std::uint64_t>(info.st_size));
  if (format == image_format::raw) {
    rc = open_raw_file_reader(fd, static_cast<std::uint64_t>(info.st_size), reader);
    if (rc != NO_ERROR) close(fd);
    return rc;
  }
  // The openers below take the path and not this descriptor, which was needed only to tell the
  // format.
  close(fd);
  switch (format) {
    case image_format::split_raw:
      return open_split_raw_reader(path, reader);
    case image_format::ewf:
      return open_ewf_reader(path, reader);
    case image_format::qcow:
      return open_qcow_reader(path, reader);
    case image_format::vmdk:
      return open_vmdk_reader(path, reader);
    case image_format::vhdi:
      return open_vhdi_reader(path, reader);
    // Raw was dealt with above; it is listed so that the switch names it.
    case image_format::raw:
    case image_format::unsupported:
      break;
  }
  return ERROR_NOT_SUPPORTED;
}

// Reads whole alignment units and copies out the part asked for. With alignment 512, offset 700
// and length 100 on a larger disk, it reads 512 to 1024 into a bounce buffer and copies 100 bytes
// from position 188.
APIRET read_span(const disk_reader* reader, std::uint64_t offset, unsigned char* out,
                 std::size_t length, bool zero_past_end) {
  if (length == 0) return NO_ERROR;
  const std::uint64_t end = offset + length;
  const std::uint64_t size = reader->size_bytes;
  // The part that lies on the disk; the rest is past its end.
  const std::uint64_t on_disk_end = std::min(end, size);
  if (on_disk_end < end) {
    if (!zero_past_end) return ERROR_SECTOR_NOT_FOUND;
    // Size 1000, offset 900, length 300: the last 200 bytes are zeroed and 100 remain to be read.
    // The `max` matters when the span starts past the end, where `end - on_disk_end` would be more
    // than `length`.
    const std::size_t past = static_cast<std::size_t>(end - std::max(offset, on_disk_end));
    std::memset(out + (length - past), 0, past);
    // Nothing is left to read, and `on_disk_end - offset` below would wrap.
    if (offset >= size) return NO_ERROR;
  }
  const std::uint64_t unit = reader->alignment;
  const std::uint64_t first = round_down(offset, unit);
  // Capped at the size, so the last request may be shorter than a whole unit when the disk ends
  // inside one.
  const std::uint64_t last = std::min(round_up(on_disk_end, unit), size);
  // Reading straight into `out` needs both ends on unit boundaries and an aligned address; for
  // alignment 1 neither matters.
  const bool in_place =
      unit == 1 || (first == offset && last == on_disk_end &&
                    reinterpret_cast<std::uintptr_t>(out) % kReadBufferAlignment == 0);
  if (in_place)
    return reader->read_at(reader, offset, out, static_cast<std::size_t>(on_disk_end - offset));
  unsigned char* bounce = allocate_read_buffer(static_cast<std::size_t>(last - first));
  if (bounce == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const APIRET rc = reader->read_at(reader, first, bounce, static_cast<std::size_t>(last - first));
  // After a failed read the bounce buffer is not copied, but a tail past the end has already been
  // zeroed in `out`.
  if (rc == NO_ERROR)
    std::memcpy(out, bounce + (offset - first), static_cast<std::size_t>(on_disk_end - offset));
  std::free(bounce);
  return rc;
}
