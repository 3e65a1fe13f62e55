#include "report/sector_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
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

// The directory the files go to.
int dump_dir = AT_FDCWD;

// What stands at the final name, which must be free.
int check_final_name(const char* name) {
  struct stat info;
  if (fstatat(dump_dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return kDumpNotRegularFile;
  return kDumpNameTaken;
}

// Gives the finished partial file its name, unless something has it: a
// rename that never replaces, or where the file system cannot do that, a
// hard link (which fails when the name exists) and the partial name's
// removal.  0, kDumpNameTaken, or an errno value.
int put_in_place(const char* partial, const char* name) {
  if (renameat2(dump_dir, partial, dump_dir, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return kDumpNameTaken;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (linkat(dump_dir, partial, dump_dir, name, 0) != 0)
    return errno == EEXIST ? kDumpNameTaken : errno;
  unlinkat(dump_dir, partial, 0);
  return 0;
}

// Writes the whole sector to a new partial file and flushes it to the disk.
int write_partial_file(const char* partial, const unsigned char* sector) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dump_dir, partial, kFlags, S_IRUSR | S_IWUSR);
  // Left by an earlier run that was killed and had this process id: no
  // live process writes under our id.
  if (fd < 0 && errno == EEXIST && unlinkat(dump_dir, partial, 0) == 0)
    fd = openat(dump_dir, partial, kFlags, S_IRUSR | S_IWUSR);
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
  if (error == 0) error = put_in_place(unfinished_name, name);
  // (What appeared at the name meanwhile says why, in the words above.)
  if (error == kDumpNameTaken) {
    const int standing = check_final_name(name);
    error = standing != 0 ? standing : kDumpNameTaken;
  }
  if (error != 0) unlinkat(dump_dir, unfinished_name, 0);
  unfinished = 0;
  return error;
}

void remove_unfinished_dump() {
  if (unfinished) unlinkat(dump_dir, unfinished_name, 0);
}

int set_dump_directory(const char* path, bool make) {
  if (make && mkdir(path, S_IRWXU) != 0 && errno != EEXIST) return errno;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (dump_dir != AT_FDCWD) close(dump_dir);
  dump_dir = fd;
  return 0;
}

int check_dump_directory() {
  char probe[kDumpNameSize];
  std::snprintf(probe, sizeof probe, ".platterhunt-probe.%ld", static_cast<long>(getpid()));
  const int fd = openat(dump_dir, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return errno;
  close(fd);
  unlinkat(dump_dir, probe, 0);
  return 0;
}

int find_earlier_dumps(earlier_dumps* found) {
  *found = earlier_dumps{0, "", ""};
  const int fd = openat(dump_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return errno;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    const std::size_t length = std::strlen(name);
    if (length < 6 || length >= kDumpNameSize || name[0] != 's' ||
        std::strcmp(name + length - 4, ".sec") != 0)
      continue;
    bool digits = true;
    for (std::size_t i = 1; i + 4 < length; ++i)
      digits = digits && name[i] >= '0' && name[i] <= '9';
    if (digits) names.emplace_back(name);
  }
  closedir(dir);
  // In number order: the names have at least seven digits, so length first.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  found->count = static_cast<std::uint32_t>(names.size());
  if (!names.empty()) {
    std::snprintf(found->first, sizeof found->first, "%s", names.front().c_str());
    std::snprintf(found->last, sizeof found->last, "%s", names.back().c_str());
  }
  return 0;
}

const char* dump_failure_reason(int error) {
  if (error == kDumpNotRegularFile) return "not a regular file";
  if (error == kDumpNameTaken) return "a file of that name is there already";
  if (error == ELOOP) return "a symbolic link stands at that name, not followed";
  return std::strerror(error);
}

int prepare_dump_directory(const char* outdir) {
  if (outdir != nullptr && outdir[0] == '\0') {
    console_puts("Error: /OUTDIR: names no directory\n");
    return 1;
  }
  const char* path = outdir != nullptr ? outdir : ".";
  // (A directory's name is shown in at most 319 bytes.)
  char shown_text[320];
  if (outdir != nullptr) {
    std::snprintf(shown_text, sizeof shown_text, "%s", path);
  } else {
    char here[256];
    std::snprintf(shown_text, sizeof shown_text, "the current directory (%s)",
                  getcwd(here, sizeof here) != nullptr ? here : "?");
  }
  std::string shown = shown_text;
  int error = set_dump_directory(path, outdir != nullptr);
  if (error != 0) {
    console_printf("Error: Dump files cannot be put in %s: %s\n", shown.c_str(),
                   std::strerror(error));
    return 1;
  }
  error = check_dump_directory();
  if (error != 0) {
    console_printf("Error: Dump files cannot be written in %s: %s\n", shown.c_str(),
                   std::strerror(error));
    return 1;
  }
  earlier_dumps found;
  if (find_earlier_dumps(&found) == 0 && found.count > 0) {
    // "The current directory (...)" starts the sentence; a path keeps its case.
    if (outdir == nullptr) shown[0] = 'T';
    console_printf(
        "Error: %s already holds dump files, of an earlier run or named like them: %u file%s, "
        "%s%s%s; this run's would mix with them: move them away, or name another directory "
        "with /OUTDIR:dir\n",
        shown.c_str(), found.count, found.count == 1 ? "" : "s", found.first,
        found.count == 1 ? "" : " to ", found.count == 1 ? "" : found.last);
    return 1;
  }
  return 0;
}
