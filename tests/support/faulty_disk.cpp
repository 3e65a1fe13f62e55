// A disk that fails where it is told to: a small FUSE file system serving one
// image file, read-only, with every read passed through at its exact offset
// and length (direct I/O: the kernel neither caches nor widens it).  Reads
// that touch a listed byte range fail with EIO; every read can be slowed
// down; the file "failures" beside the disk holds the number of failed
// reads, and "reads" the number of all reads of the disk.
//
// Usage: faulty_disk IMAGE MOUNTPOINT [--name NAME] [--fail START+LENGTH]...
//                    [--delay-us N] [--mode OCTAL] [--refuse-open ERRNO]
// --refuse-open makes every open of the disk fail with that errno (EPERM,
// as a security module refuses even root).  Runs in the foreground until
// it is unmounted or killed.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct byte_range {
  std::uint64_t start;
  std::uint64_t end;
};

struct faulty_disk {
  int image_fd = -1;
  std::uint64_t size = 0;
  std::string disk_path = "/disk.img";
  mode_t mode = 0444;
  std::vector<byte_range> bad;
  unsigned delay_us = 0;
  int refuse_open = 0;
  std::atomic<long> failing_reads{0};
  std::atomic<long> reads{0};
};

faulty_disk disk;

constexpr std::size_t kCounterBytes = 24;

// Which file a path names: the disk, a counter, or nothing.
enum class node { none, root, disk_file, failures, reads };

node lookup(const char* path) {
  if (std::strcmp(path, "/") == 0) return node::root;
  if (disk.disk_path == path) return node::disk_file;
  if (std::strcmp(path, "/failures") == 0) return node::failures;
  if (std::strcmp(path, "/reads") == 0) return node::reads;
  return node::none;
}

int do_getattr(const char* path, struct stat* info, fuse_file_info*) {
  std::memset(info, 0, sizeof *info);
  switch (lookup(path)) {
    case node::root:
      info->st_mode = S_IFDIR | 0755;
      info->st_nlink = 2;
      return 0;
    case node::disk_file:
      info->st_mode = S_IFREG | disk.mode;
      info->st_nlink = 1;
      info->st_size = static_cast<off_t>(disk.size);
      return 0;
    case node::failures:
    case node::reads:
      info->st_mode = S_IFREG | 0444;
      info->st_nlink = 1;
      info->st_size = kCounterBytes;
      return 0;
    default:
      return -ENOENT;
  }
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (lookup(path) != node::root) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, disk.disk_path.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "failures", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "reads", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int do_open(const char* path, fuse_file_info* file) {
  const node which = lookup(path);
  if (which == node::none || which == node::root) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  if (which == node::disk_file && disk.refuse_open != 0) return -disk.refuse_open;
  file->direct_io = 1;
  file->keep_cache = 0;
  return 0;
}

int read_counter(long value, char* buffer, std::size_t size, off_t offset) {
  char text[kCounterBytes + 1];
  std::snprintf(text, sizeof text, "%-23ld\n", value);
  if (offset >= static_cast<off_t>(kCounterBytes)) return 0;
  const std::size_t take = std::min(size, kCounterBytes - static_cast<std::size_t>(offset));
  std::memcpy(buffer, text + offset, take);
  return static_cast<int>(take);
}

int do_read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  switch (lookup(path)) {
    case node::failures:
      return read_counter(disk.failing_reads.load(), buffer, size, offset);
    case node::reads:
      return read_counter(disk.reads.load(), buffer, size, offset);
    case node::disk_file:
      break;
    default:
      return -ENOENT;
  }
  disk.reads.fetch_add(1);
  if (disk.delay_us != 0) usleep(disk.delay_us);
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  for (const byte_range& range : disk.bad) {
    if (start < range.end && range.start < start + size) {
      disk.failing_reads.fetch_add(1);
      return -EIO;
    }
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(disk.image_fd, buffer + done, size - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int>(done);
}

bool parse_range(const char* text, byte_range* range) {
  char* end = nullptr;
  const unsigned long long start = std::strtoull(text, &end, 0);
  if (end == text || *end != '+') return false;
  const char* length_text = end + 1;
  const unsigned long long length = std::strtoull(length_text, &end, 0);
  if (end == length_text || *end != '\0' || length == 0) return false;
  *range = byte_range{start, start + length};
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: faulty_disk IMAGE MOUNTPOINT [--name NAME] [--fail START+LENGTH]... "
               "[--delay-us N] [--mode OCTAL] [--refuse-open ERRNO]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* image = argv[1];
  const char* mountpoint = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--name") {
      disk.disk_path = std::string("/") + value;
    } else if (option == "--fail") {
      byte_range range;
      if (!parse_range(value, &range)) return usage();
      disk.bad.push_back(range);
    } else if (option == "--delay-us") {
      disk.delay_us = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else if (option == "--refuse-open") {
      disk.refuse_open = static_cast<int>(std::strtol(value, nullptr, 10));
    } else if (option == "--mode") {
      disk.mode = static_cast<mode_t>(std::strtoul(value, nullptr, 8)) & 0777;
    } else {
      return usage();
    }
  }
  disk.image_fd = open(image, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (disk.image_fd < 0 || fstat(disk.image_fd, &info) != 0) {
    std::perror(image);
    return 1;
  }
  disk.size = static_cast<std::uint64_t>(info.st_size);

  fuse_operations operations{};
  operations.getattr = do_getattr;
  operations.readdir = do_readdir;
  operations.open = do_open;
  operations.read = do_read;
  // Foreground; every user may look (the program under test may have given
  // up root), and the modes of the files say who may open what.
  char program[] = "faulty_disk";
  char foreground[] = "-f";
  char option_flag[] = "-o";
  char options[] = "ro,allow_other,default_permissions,fsname=faulty_disk";
  std::vector<char*> fuse_argv = {program, foreground, option_flag, options,
                                  const_cast<char*>(mountpoint)};
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
}
