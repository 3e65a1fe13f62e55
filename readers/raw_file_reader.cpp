/*
 * Serves a disk image's bytes straight from one file descriptor: opening stores the descriptor in
 * a heap state, each read goes to the same offset in the file, and closing ends both.
 */
#include "readers/raw_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "readers/image_format.h"

namespace {

struct raw_file {
  int fd;
};

APIRET read_raw_file(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                     std::size_t length) {
  return pread_exactly(static_cast<const raw_file*>(reader->state)->fd, offset, buffer, length);
}

void close_raw_file(disk_reader* reader) {
  raw_file* file = static_cast<raw_file*>(reader->state);
  close(file->fd);
  delete file;
  reader->state = nullptr;
}

}  // namespace

APIRET open_raw_file_reader(int fd, std::uint64_t size, disk_reader* reader) {
  raw_file* file = new (std::nothrow) raw_file{fd};
  if (file == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Tracks are read in order; let the kernel read ahead generously.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The reader now holds `file` together with the functions that use it, so close_raw_file is
  // where both are freed.
  set_file_reader(reader, size, kPageCacheReadAheadRequests, read_raw_file, file, "raw image");
  reader->read_ahead_only_copies = true;
  reader->format = format_info(image_format::raw).name;
  reader->close = close_raw_file;
  return NO_ERROR;
}
