#include "search/sector_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/geometry.h"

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

// The partial file being written, for a signal handler to remove: its name
// is complete before `unfinished` is set, and `unfinished` is cleared before
// the name changes.
char unfinished_name[kDumpNameSize];
volatile sig_atomic_t unfinished = 0;

// What stands at the final name: nothing or a regular file may be replaced.
int check_final_name(const char* name) {
  struct stat info;
  if (lstat(name, &info) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return kDumpNotRegularFile;
  return 0;
}

// Writes the whole sector to a new partial file and flushes it to the disk.
int write_partial_file(const char* partial, const unsigned char* sector) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(partial, kFlags, S_IRUSR | S_IWUSR);
  // Left by an earlier run that was killed and had this process id: no
  // live process writes under our id.
  if (fd < 0 && errno == EEXIST && unlink(partial) == 0)
    fd = open(partial, kFlags, S_IRUSR | S_IWUSR);
  if (fd < 0) return errno;
  // The raw disk data it holds is for its owner only, whatever the umask.
  int error = fchmod(fd, S_IRUSR | S_IWUSR) != 0 ? errno : 0;
  if (error == 0) error = write_all(fd, sector, kSectorSize);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

void format_dump_name(std::uint32_t ordinal, char (&name)[kDumpNameSize]) {
  std::snprintf(name, kDumpNameSize, "s%07u.sec", ordinal);
}

void format_partial_dump_name(std::uint32_t ordinal, char (&name)[kDumpNameSize]) {
  std::snprintf(name, kDumpNameSize, ".s%07u.sec.%ld.partial", ordinal,
                static_cast<long>(getpid()));
}

int dump_sector(std::uint32_t ordinal, const unsigned char* sector) {
  char name[kDumpNameSize];
  format_dump_name(ordinal, name);
  int error = check_final_name(name);
  if (error != 0) return error;
  format_partial_dump_name(ordinal, unfinished_name);
  unfinished = 1;
  error = write_partial_file(unfinished_name, sector);
  // A symbolic link or directory that appeared meanwhile is not replaced.
  if (error == 0) error = check_final_name(name);
  if (error == 0 && rename(unfinished_name, name) != 0) error = errno;
  if (error != 0) unlink(unfinished_name);
  unfinished = 0;
  return error;
}

void remove_unfinished_dump() {
  if (unfinished) unlink(unfinished_name);
}

const char* dump_failure_reason(int error) {
  if (error == kDumpNotRegularFile) return "not a regular file";
  if (error == ELOOP) return "a symbolic link stands at that name, not followed";
  return std::strerror(error);
}
