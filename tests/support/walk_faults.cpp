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
//   long-line writes one line without end down its channel;
//   runs      walks one file, "/many-runs.txt", whose data claims WALK_RUNS
//             runs of one cluster each, all over the same cluster (the
//             file's attributes stand in for the library's too).
#include <dirent.h>
#include <sys/stat.h>
#include <tsk/libtsk.h>
#include <unistd.h>

#include <dlfcn.h>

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

std::string fault_asked() {
  return std::getenv("WALK_FAULT") != nullptr ? std::getenv("WALK_FAULT") : "";
}

// The one file of the "runs" fault, and its data attribute.
TSK_FS_META runs_meta;
TSK_FS_NAME runs_name;
TSK_FS_FILE runs_file;
TSK_FS_ATTR runs_attr;
char runs_file_name[] = "many-runs.txt";

void make_many_runs(TSK_FS_INFO* fs) {
  const long count = std::atol(std::getenv("WALK_RUNS") != nullptr ? std::getenv("WALK_RUNS") : "0");
  TSK_FS_ATTR_RUN* runs = static_cast<TSK_FS_ATTR_RUN*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(TSK_FS_ATTR_RUN)));
  if (runs == nullptr) std::abort();
  for (long i = 0; i < count; ++i) {
    runs[i].offset = static_cast<TSK_DADDR_T>(i);
    runs[i].addr = fs->first_block + 1;  // the same cluster, again and again
    runs[i].len = 1;
    runs[i].next = i + 1 < count ? &runs[i + 1] : nullptr;
  }
  runs_attr.flags = static_cast<TSK_FS_ATTR_FLAG_ENUM>(TSK_FS_ATTR_INUSE | TSK_FS_ATTR_NONRES);
  runs_attr.type = TSK_FS_ATTR_TYPE_DEFAULT;
  runs_attr.size = static_cast<TSK_OFF_T>(count) * fs->block_size;
  runs_attr.nrd.run = count > 0 ? runs : nullptr;
  runs_attr.nrd.allocsize = runs_attr.size;
  runs_attr.nrd.initsize = runs_attr.size;
  runs_attr.fs_file = &runs_file;
  runs_meta.type = TSK_FS_META_TYPE_REG;
  runs_meta.flags = TSK_FS_META_FLAG_ALLOC;
  runs_meta.addr = 4;
  runs_meta.size = runs_attr.size;
  runs_name.name = runs_file_name;
  runs_name.flags = TSK_FS_NAME_FLAG_ALLOC;
  runs_file.meta = &runs_meta;
  runs_file.name = &runs_name;
  runs_file.fs_info = fs;
}

}  // namespace

extern "C" int tsk_fs_file_attr_getsize(TSK_FS_FILE* file) {
  if (file == &runs_file) return 1;
  static auto real = reinterpret_cast<int (*)(TSK_FS_FILE*)>(
      dlsym(RTLD_NEXT, "tsk_fs_file_attr_getsize"));
  return real(file);
}

extern "C" const TSK_FS_ATTR* tsk_fs_file_attr_get_idx(TSK_FS_FILE* file, int index) {
  if (file == &runs_file) return index == 0 ? &runs_attr : nullptr;
  static auto real = reinterpret_cast<const TSK_FS_ATTR* (*)(TSK_FS_FILE*, int)>(
      dlsym(RTLD_NEXT, "tsk_fs_file_attr_get_idx"));
  return real(file, index);
}

extern "C" ssize_t tsk_fs_attr_read(const TSK_FS_ATTR* attr, TSK_OFF_T offset, char* buffer,
                                    size_t length, TSK_FS_FILE_READ_FLAG_ENUM flags) {
  if (attr == &runs_attr) {
    std::memset(buffer, 'r', length);
    return static_cast<ssize_t>(length);
  }
  static auto real = reinterpret_cast<ssize_t (*)(const TSK_FS_ATTR*, TSK_OFF_T, char*, size_t,
                                                  TSK_FS_FILE_READ_FLAG_ENUM)>(
      dlsym(RTLD_NEXT, "tsk_fs_attr_read"));
  return real(attr, offset, buffer, length, flags);
}

extern "C" uint8_t tsk_fs_dir_walk(TSK_FS_INFO* fs, TSK_INUM_T, TSK_FS_DIR_WALK_FLAG_ENUM,
                                   TSK_FS_DIR_WALK_CB callback, void* context) {
  const std::string fault = fault_asked();
  if (fault == "runs") {
    make_many_runs(fs);
    callback(&runs_file, "", context);
    return 0;
  }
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
