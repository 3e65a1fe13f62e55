#include "readers/image_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure_note.h"

std::string path_beside(const std::string& image_path, const std::string& named) {
  if (named.empty() || named[0] == '/') return named;
  const std::size_t slash = image_path.rfind('/');
  if (slash == std::string::npos) return named;
  return image_path.substr(0, slash + 1) + named;
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> names_beside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

const char* file_kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

int open_without_waiting(const char* path, int* fd_out, struct stat* info) {
  // O_NONBLOCK: a FIFO at the path would otherwise hold the open until
  // someone writes to it.  Cleared again for the reads.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, info) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  *fd_out = fd;
  return 0;
}

APIRET open_image_file(const std::string& path, const char* role, int* fd_out,
                       std::uint64_t* size) {
  int fd = -1;
  struct stat info {};
  if (const int error = open_without_waiting(path.c_str(), &fd, &info)) {
    note_failure("%s: %s", path.c_str(), std::strerror(error));
    return error == ENOENT ? ERROR_OPEN_FAILED : rc_from_errno(error);
  }
  if (!S_ISREG(info.st_mode)) {
    note_failure("%s: %s, which cannot be %s of an image", path.c_str(),
                 file_kind_name(info.st_mode), role);
    close(fd);
    return ERROR_INVALID_DRIVE;
  }
  *fd_out = fd;
  *size = static_cast<std::uint64_t>(info.st_size);
  return NO_ERROR;
}

APIRET check_image_file(const std::string& path, const char* role) {
  int fd = -1;
  std::uint64_t size = 0;
  const APIRET rc = open_image_file(path, role, &fd, &size);
  if (rc == NO_ERROR) close(fd);
  return rc;
}

void note_chain_failure(const std::string& image, const std::string& file, APIRET rc) {
  const char* name = file.c_str();
  const char* top = image.c_str();
  switch (rc) {
    case ERROR_OPEN_FAILED:
      note_failure_if_none("%s: %s, which it builds on, is missing", top, name);
      break;
    case ERROR_NOT_SUPPORTED:
      note_failure_if_none(
          "%s: %s is encrypted or not of the image's format, which is not supported", top, name);
      break;
    case ERROR_INVALID_DATA:
      if (image == file)
        note_failure_if_none("%s: the image is damaged or cut short", top);
      else
        note_failure_if_none("%s: %s, a file it builds on, is damaged or cut short", top, name);
      break;
    default:
      note_failure_if_none("%s: %s cannot be opened (rc 0x%02x)", top, name, rc);
      break;
  }
}
