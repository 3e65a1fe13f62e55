// Linux side of the physical-disk services: a handle is an open, read-only
// file descriptor on a block device or a disk-image file, plus the geometry
// the disk presents.
#include "platform/physical_disk_services.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/disk_table.h"
#include "platform/read_ahead.h"

namespace {

constexpr std::uint32_t kSectorBytes = 512;

struct open_disk {
  int fd;
  bool explicit_geometry;
  chs_geometry geometry;  // set when known
  bool geometry_known;
  std::uint64_t size_bytes;
  read_ahead* ahead;  // started by the first track read; may stay null
};

// Handles are indexes + 1 into this table.  The program never releases a
// handle, so neither does the table.
std::vector<open_disk>& open_disks() {
  static std::vector<open_disk> disks;
  return disks;
}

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
    default:
      return ERROR_GEN_FAILURE;
  }
}

open_disk* disk_for_handle(std::uint32_t handle) {
  std::vector<open_disk>& disks = open_disks();
  if (handle == 0 || handle > disks.size()) return nullptr;
  return &disks[handle - 1];
}

// "1:" .. "9:" with its terminator.
bool designator_number(const char* designator, int* number) {
  if (designator[0] < '1' || designator[0] > '9' || designator[1] != ':' || designator[2] != '\0')
    return false;
  *number = designator[0] - '0';
  return true;
}

APIRET open_read_only(const char* path, int* fd_out) {
  // O_NONBLOCK keeps a FIFO at the path from hanging the open; it is
  // cleared again once the file is known to be a disk or an image.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return rc_from_errno(errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int error = errno;
    close(fd);
    return rc_from_errno(error);
  }
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    close(fd);
    return ERROR_INVALID_DRIVE;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    close(fd);
    return rc_from_errno(error);
  }
  // Tracks are read in order; let the kernel read ahead generously.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  *fd_out = fd;
  return NO_ERROR;
}

APIRET get_ioctl_handle(void* result, std::uint32_t result_length, const void* params,
                        std::uint32_t params_length) {
  if (result == nullptr || result_length < 2 || params == nullptr || params_length < 3)
    return ERROR_INVALID_PARAMETER;
  int number = 0;
  if (!designator_number(static_cast<const char*>(params), &number)) return ERROR_INVALID_PARAMETER;
  disk_table_entry entry;
  APIRET rc = lookup_disk(number, &entry);
  if (rc != NO_ERROR) return rc;
  std::vector<open_disk>& disks = open_disks();
  if (disks.size() >= 65535) return ERROR_TOO_MANY_OPEN_FILES;
  int fd = -1;
  rc = open_read_only(entry.path.c_str(), &fd);
  if (rc != NO_ERROR) return rc;
  disks.push_back(
      open_disk{fd, entry.explicit_geometry, entry.geometry, entry.explicit_geometry, 0, nullptr});
  std::uint16_t handle = static_cast<std::uint16_t>(disks.size());
  std::memcpy(result, &handle, sizeof handle);
  return NO_ERROR;
}

APIRET device_size(int fd, std::uint64_t* size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return rc_from_errno(errno);
  if (S_ISBLK(info.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, size) != 0) return rc_from_errno(errno);
    return NO_ERROR;
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  return NO_ERROR;
}

APIRET get_device_params(open_disk* disk, void* params, std::uint32_t params_length_max, void* data,
                         std::uint32_t data_length_max, std::uint32_t* data_length_io) {
  if (params == nullptr || params_length_max < 1 || data == nullptr ||
      data_length_max < sizeof(DEVICEPARAMETERBLOCK))
    return ERROR_INVALID_PARAMETER;
  APIRET rc = device_size(disk->fd, &disk->size_bytes);
  if (rc != NO_ERROR) return rc;
  if (!disk->explicit_geometry) {
    if (!derive_geometry(disk->size_bytes, &disk->geometry)) return ERROR_NOT_SUPPORTED;
  }
  disk->geometry_known = true;
  DEVICEPARAMETERBLOCK block{};
  block.cylinders = disk->geometry.cylinders;
  block.heads = disk->geometry.heads;
  block.sectors_per_track = disk->geometry.sectors_per_track;
  std::memcpy(data, &block, sizeof block);
  if (data_length_io != nullptr) *data_length_io = sizeof block;
  return NO_ERROR;
}

// Reads `length` bytes at `offset`, all of them or an error.  Bytes past the
// end of the device come back as zeros when `zero_past_end`, and as
// ERROR_SECTOR_NOT_FOUND otherwise.
APIRET read_exactly(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length,
                    bool zero_past_end) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return rc_from_errno(errno);
    }
    if (got == 0) {
      if (!zero_past_end) return ERROR_SECTOR_NOT_FOUND;
      std::memset(buffer + done, 0, length - done);
      return NO_ERROR;
    }
    done += static_cast<std::size_t>(got);
  }
  return NO_ERROR;
}

// The listed sectors exist on a track of this geometry and are all 512 bytes.
bool layout_is_valid(const TRACKLAYOUT& layout, const chs_geometry& geometry) {
  if (layout.first_sector + layout.sector_count > kTrackLayoutMaxSectors) return false;
  for (int i = 0; i < layout.sector_count; ++i) {
    const TRACKLAYOUT_ENTRY& entry = layout.table[layout.first_sector + i];
    if (entry.sector_size != kSectorBytes || entry.sector_number < 1 ||
        entry.sector_number > geometry.sectors_per_track)
      return false;
  }
  return true;
}

APIRET read_physical_track(open_disk* disk, void* params, std::uint32_t params_length_max,
                           void* data, std::uint32_t data_length_max,
                           std::uint32_t* data_length_io) {
  if (!disk->geometry_known) return ERROR_NOT_READY;
  if (params == nullptr || params_length_max < sizeof(TRACKLAYOUT) || data == nullptr)
    return ERROR_INVALID_PARAMETER;
  TRACKLAYOUT layout;
  std::memcpy(&layout, params, sizeof layout);
  const chs_geometry& geometry = disk->geometry;
  if (layout.cylinder >= geometry.cylinders || layout.head >= geometry.heads)
    return ERROR_SECTOR_NOT_FOUND;
  if (!layout_is_valid(layout, geometry)) return ERROR_INVALID_PARAMETER;
  const std::uint64_t bytes = static_cast<std::uint64_t>(layout.sector_count) * kSectorBytes;
  if (bytes > data_length_max) return ERROR_BUFFER_OVERFLOW;

  const std::uint64_t track_start =
      (static_cast<std::uint64_t>(layout.cylinder) * geometry.heads + layout.head) *
      geometry.sectors_per_track;
  // A derived geometry may reach past the end of the device: those sectors
  // read as zeros.  An explicit geometry states the disk's shape, so a track
  // that is not all there fails.
  const bool zero_past_end = !disk->explicit_geometry;
  if (disk->ahead == nullptr) disk->ahead = start_read_ahead(disk->fd);
  unsigned char* out = static_cast<unsigned char*>(data);
  int i = 0;
  while (i < layout.sector_count) {
    // Sectors listed in ascending order are read in one request.
    const int first_number = layout.table[layout.first_sector + i].sector_number;
    int run = 1;
    while (i + run < layout.sector_count &&
           layout.table[layout.first_sector + i + run].sector_number == first_number + run)
      ++run;
    const std::uint64_t offset =
        (track_start + static_cast<std::uint64_t>(first_number) - 1) * kSectorBytes;
    unsigned char* into = out + static_cast<std::size_t>(i) * kSectorBytes;
    const std::size_t length = static_cast<std::size_t>(run) * kSectorBytes;
    const std::size_t served =
        disk->ahead != nullptr ? serve_from_read_ahead(disk->ahead, offset, into, length) : 0;
    APIRET rc =
        read_exactly(disk->fd, offset + served, into + served, length - served, zero_past_end);
    if (rc != NO_ERROR) return rc;
    i += run;
  }
  if (data_length_io != nullptr) *data_length_io = static_cast<std::uint32_t>(bytes);
  return NO_ERROR;
}

}  // namespace

APIRET DosPhysicalDisk(std::uint32_t function, void* result, std::uint32_t result_length,
                       const void* params, std::uint32_t params_length) {
  if (function != INFO_GETIOCTLHANDLE) return ERROR_INVALID_FUNCTION;
  return get_ioctl_handle(result, result_length, params, params_length);
}

APIRET DosDevIOCtl(std::uint32_t handle, std::uint32_t category, std::uint32_t function,
                   void* params, std::uint32_t params_length_max, std::uint32_t* params_length_io,
                   void* data, std::uint32_t data_length_max, std::uint32_t* data_length_io) {
  open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  if (category != IOCTL_PHYSICALDISK) return ERROR_INVALID_CATEGORY;
  (void)params_length_io;  // parameter packets are never written back
  switch (function) {
    case PDSK_GETPHYSDEVICEPARAMS:
      return get_device_params(disk, params, params_length_max, data, data_length_max,
                               data_length_io);
    case PDSK_READPHYSTRACK:
      return read_physical_track(disk, params, params_length_max, data, data_length_max,
                                 data_length_io);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}
