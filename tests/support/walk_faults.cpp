// Makes the walk of the file systems fail on purpose: loaded into the
// program by the tests with LD_PRELOAD, it stands in for the library's
// directory walk.  WALK_FAULT says how:
//   crash     aborts;
//   hang      never returns;
//   identity  writes the walking process's user and group ids to the file
//             WALK_IDENTITY names, and fails the walk;
//   fds       writes what each open descriptor of the walking process
//             points at, one per line, to that file, and fails the walk;
//   flood     writes place records down its channel to the program without
//             end;
//   long-line writes one line without end down its channel.
#include <dirent.h>
#include <sys/stat.h>
#include <tsk/libtsk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The channel to the program: the one pipe among the walk's descriptors.
int channel_fd() {
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) return fd;
  }
  return -1;
}

[[noreturn]] void write_for_ever(const char* text) {
  const int fd = channel_fd();
  const std::size_t length = std::strlen(text);
  for (;;)
    if (write(fd, text, length) < 0) _exit(9);
}

void list_descriptors(FILE* out) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    std::fprintf(out, "%s %s\n", entry->d_name, target);
  }
  closedir(dir);
}

}  // namespace

extern "C" uint8_t tsk_fs_dir_walk(TSK_FS_INFO*, TSK_INUM_T, TSK_FS_DIR_WALK_FLAG_ENUM,
                                   TSK_FS_DIR_WALK_CB, void*) {
  const std::string fault = std::getenv("WALK_FAULT") != nullptr ? std::getenv("WALK_FAULT") : "";
  if (fault == "hang")
    for (;;) pause();
  if (fault == "flood") write_for_ever("P\t0\t1\t0\t5\text4\tinode\t/flood\n");
  if (fault == "long-line") write_for_ever("Wxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  if (fault == "identity" || fault == "fds") {
    if (FILE* out = std::fopen(std::getenv("WALK_IDENTITY"), "w")) {
      if (fault == "identity")
        std::fprintf(out, "%u %u %d\n", static_cast<unsigned>(geteuid()),
                     static_cast<unsigned>(getegid()), getgroups(0, nullptr));
      else
        list_descriptors(out);
      std::fclose(out);
    }
    return 1;
  }
  std::abort();
}
