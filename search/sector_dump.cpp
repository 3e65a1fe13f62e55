#include "search/sector_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/physical_disk.h"

namespace {

int write_all(int fd, const unsigned char* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t wrote = write(fd, bytes + done, length - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

// Opens the dump file for writing without following a symbolic link and
// without blocking on a FIFO, and makes sure it is a regular file before
// anything is cut.  Returns the descriptor or -1 with *error set.
int open_dump_file(const char* name, int* error) {
  int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = kDumpNotRegularFile;
    close(fd);
    return -1;
  }
  // An existing file keeps its mode through open(); the raw disk data it is
  // about to hold must not be readable by others.
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, 0) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void format_dump_name(std::uint32_t ordinal, char (&name)[kDumpNameSize]) {
  std::snprintf(name, kDumpNameSize, "s%07u.sec", ordinal);
}

int dump_sector(std::uint32_t ordinal, const unsigned char* sector) {
  char name[kDumpNameSize];
  format_dump_name(ordinal, name);
  int error = 0;
  int fd = open_dump_file(name, &error);
  if (fd < 0) return error;
  error = write_all(fd, sector, kSectorSize);
  if (close(fd) != 0 && error == 0) error = errno;
  // A partial copy of a sector is worse than none: it would pass for the
  // sector's contents.
  if (error != 0) unlink(name);
  return error;
}

const char* dump_failure_reason(int error) {
  if (error == kDumpNotRegularFile) return "not a regular file";
  if (error == ELOOP) return "a symbolic link stands at that name, not followed";
  return std::strerror(error);
}
