/*
 * Opens the files that make up a disk image, by one of two routes. A path the examiner gave goes
 * through open_without_waiting with the process's own rights, and links on it are followed. A name
 * that an image gives, or that is made from the first file's, goes through open_beneath_directory,
 * which opens the directory and then has with_examiner_rights run open_beneath to look the name up
 * under it. Errno values travel up from both routes to the entry points, which turn them into a
 * noted sentence and an APIRET. A chain entry with the same last component diverts a name from the
 * second route to the first.
 */
#include "readers/image_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/examiner_rights.h"
#include "base/failure_note.h"

namespace {

// The directory of `path`: "." when it has none, "/" for a file in it.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/disk.img" the slash is at 0 and the part before it is empty, which names no directory,
  // hence "/"; "/ev/disk.img" gives "/ev".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether two directory names lead to the same directory.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat first, second;
  // stat follows links, so a directory and a link to it count as the same. When either cannot be
  // examined the answer is false.
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Only a whole component counts: "a/../b" is taken as "a", then "..", and gives true, while "a..b"
// is a single component and gives false.
bool has_dot_dot_component(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    // After the last component this is one past the size, which ends the loop. A trailing slash
    // leaves start equal to the size, still a valid position for one empty component.
    start = end + 1;
  }
  return false;
}

// What the confined open is given: the image's directory, and the name
// beneath it (relative, without ".." components).
struct beneath_request {
  // Borrowed: open_beneath_directory opens and closes it, so the lookups must leave it open.
  int dir_fd;
  const char* name;
};

// The name looked up one component at a time, never through a symbolic
// link, where the kernel lacks openat2: an O_PATH descriptor of what it
// names, or an errno value (ELOOP for a link on the way).
int walk_beneath(const beneath_request& request, int* fd) {
  char component[256];
  int at = request.dir_fd;
  const char* rest = request.name;
  for (;;) {
    while (*rest == '/') ++rest;
    const char* slash = std::strchr(rest, '/');
    const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - rest)
                                                : std::strlen(rest);
    // A component of 255 bytes and its terminator just fill the buffer; 256 is refused before the
    // copy could overrun it.
    if (length >= sizeof component) return ENAMETOOLONG;
    std::memcpy(component, rest, length);
    component[length] = '\0';
    // Trailing slashes start no further component: in "a/b//" the component "b" is already the
    // last.
    const bool last = slash == nullptr || slash[std::strspn(slash, "/")] == '\0';
    // With O_PATH, O_NOFOLLOW does not fail on a link in last place but opens the link itself,
    // which is why the mode is tested below.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    const int next = openat(at, length == 0 ? "." : component, flags);
    const int error = errno;
    // An intermediate descriptor is done with once the next lookup has been tried, whether or not
    // that succeeded. errno was saved first because close may change it.
    if (at != request.dir_fd) close(at);
    // A link in the middle of the name fails O_DIRECTORY with ENOTDIR; it is turned into ELOOP so
    // that it is reported as a link, as openat2 would have it.
    if (next < 0) return error == ENOTDIR ? ELOOP : error;
    struct stat info;
    if (fstat(next, &info) == 0 && S_ISLNK(info.st_mode)) {
      close(next);
      return ELOOP;
    }
    if (last) {
      *fd = next;
      return 0;
    }
    at = next;
    rest = slash;
  }
}

// Runs with the examiner's rights: the name looked up beneath the
// directory (O_PATH: nothing is opened for reading yet), checked to be a
// regular file, then opened for reading through that very descriptor.
int open_beneath(const void* context, int* fd) {
  const beneath_request& request = *static_cast<const beneath_request*>(context);
  // openat2 refuses a nonzero mode when no file is created, so the fields not set here must be
  // zero.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // Leaving the directory fails with EXDEV and meeting a link with ELOOP, the two values the
  // callers' switches treat together.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int path_fd =
      static_cast<int>(syscall(SYS_openat2, request.dir_fd, request.name, &how, sizeof how));
  // Only a kernel without the call leads to the walk. Any other error is an answer about the name
  // itself and is returned as it is.
  if (path_fd < 0 && errno == ENOSYS) {
    const int error = walk_beneath(request, &path_fd);
    if (error != 0) return error;
  } else if (path_fd < 0) {
    return errno;
  }
  struct stat info;
  if (fstat(path_fd, &info) != 0) {
    const int error = errno;
    close(path_fd);
    return error;
  }
  if (!S_ISREG(info.st_mode)) {
    close(path_fd);
    // The kind, for the message: an errno value cannot carry it.
    *fd = -1;
    // These values are a private code for the kind of file, read back by refused_kind and by the
    // switches in refuse_named and open_derived_file; change them together. A socket ends as
    // EINVAL.
    return S_ISFIFO(info.st_mode)  ? ENXIO
           : S_ISDIR(info.st_mode) ? EISDIR
           : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? ENODEV
                                                            : EINVAL;
  }
  char self[40];
  // Going through the descriptor means the name is not looked up again, so a file put in its place
  // after the type check is not the one opened. The 14 characters before the number and at most 10
  // digits fit in 40 bytes.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
  const int read_fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // Saved before close can change it; it means something only when read_fd is negative.
  const int error = errno;
  close(path_fd);
  if (read_fd < 0) return error;
  struct stat opened;
  // What was opened must be the very file that was checked, by device and inode; otherwise ESTALE
  // goes up and is worded by the default cases.
  if (fstat(read_fd, &opened) != 0 || opened.st_dev != info.st_dev ||
      opened.st_ino != info.st_ino) {
    close(read_fd);
    return ESTALE;
  }
  const int flags = fcntl(read_fd, F_GETFL);
  // Only O_NONBLOCK is removed, the other status flags being kept, so that later reads block as
  // usual.
  if (flags < 0 || fcntl(read_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int fcntl_error = errno;
    close(read_fd);
    return fcntl_error;
  }
  *fd = read_fd;
  return 0;
}

// What open_beneath refused, for people, by the errno value it gave.
const char* refused_kind(int error) {
  return error == ENXIO    ? "a FIFO"
         : error == EISDIR ? "a directory"
         : error == ENODEV ? "a device"
                           : "not a regular file";
}

// `name` looked up beneath `directory` and opened with the examiner's
// rights (open_beneath): 0 with `*fd` open, or an errno value; `*at_directory`
// says whether the directory itself could not be opened.
int open_beneath_directory(const std::string& directory, const std::string& name, int* fd,
                           bool* at_directory) {
  *at_directory = false;
  // Opened before with_examiner_rights, so with the process's rights, and links in the directory's
  // own path are followed. Only the name beneath it is confined. O_PATH asks for no read
  // permission on the directory.
  const int dir_fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    *at_directory = true;
    return errno;
  }
  const beneath_request request{dir_fd, name.c_str()};
  const int error = with_examiner_rights(open_beneath, &request, fd);
  close(dir_fd);
  return error;
}

// The words for why the file an image names as `role` could not be
// opened; `shown` is where it was looked for.
APIRET refuse_named(const std::string& image, const named_role& role, const std::string& shown,
                    int error) {
  const char* top = image.c_str();
  const char* name = shown.c_str();
  switch (error) {
    case ENOENT:
      note_failure("%s: %s, %s, is missing", top, name, role.clause);
      return ERROR_OPEN_FAILED;
    case ELOOP:
    case EXDEV:
      note_failure(
          "%s: %s, %s, runs through a symbolic link, which is not followed (name the file in "
          "the disk table with @chain=PATH)",
          top, name, role.clause);
      return ERROR_ACCESS_DENIED;
    case ENXIO:
    case EISDIR:
    case ENODEV:
    case EINVAL:
      note_failure("%s: %s, which cannot be %s of an image", name, refused_kind(error),
                   role.noun);
      return ERROR_INVALID_DRIVE;
    case EACCES:
    case EPERM:
      note_failure(
          "%s: %s, %s: %s (a file an image names is opened with the examiner's rights; name "
          "it in the disk table with @chain=PATH to have it opened as the disk is)",
          top, name, role.clause, std::strerror(error));
      return ERROR_ACCESS_DENIED;
    // Values such as ESTALE and ENAMETOOLONG from the confined lookup end here.
    default:
      note_failure("%s: %s, %s: %s", top, name, role.clause, std::strerror(error));
      return rc_from_errno(error);
  }
}

// A file the examiner named for the chain: opened as the disk is, with
// this process's rights, since the examiner named it as they name the disk.
APIRET open_chain_file(const std::string& image, const std::string& path, const named_role& role,
                       named_file* out) {
  int fd = -1;
  struct stat info {};
  int error = open_without_waiting(path.c_str(), &fd, &info);
  if (error == 0 && !S_ISREG(info.st_mode)) {
    error = S_ISFIFO(info.st_mode) ? ENXIO : S_ISDIR(info.st_mode) ? EISDIR : ENODEV;
    close(fd);
  }
  if (error != 0) return refuse_named(image, role, path, error);
  // Written only once all checks have passed, so a refusal leaves the caller's record as it was.
  out->fd = fd;
  out->size = static_cast<std::uint64_t>(info.st_size);
  out->path = path;
  return NO_ERROR;
}

}  // namespace

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path that ends in a slash gives an empty name, which open_named_file refuses.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> names_beside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The slash is kept, so "/disk.img" lists "/" and not an empty name.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::vector<std::string> names;
  // The names come in the order readdir gives them, unsorted and with "." and ".." among them.
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

bool anything_at(const std::string& path) {
  struct stat info;
  // Any failure of lstat gives false, including a directory on the way that may not be searched.
  return lstat(path.c_str(), &info) == 0;
}

const char* file_kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  // A regular file would get this answer too, so ask only after S_ISREG has said no, as
  // open_image_file does.
  return "not a regular file";
}

int open_without_waiting(const char* path, int* fd_out, struct stat* info) {
  // O_NONBLOCK: a FIFO at the path would otherwise hold the open until
  // someone writes to it.  Cleared again for the reads.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  const int flags = fcntl(fd, F_GETFL);
  // If any of the three steps fails the descriptor is closed and *fd_out is left unset, though
  // *info may already be filled in.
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
    // ENOENT is mapped here by hand, so the code promised for a missing file does not depend on
    // rc_from_errno.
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

// On every refusal out->fd stays -1; on success the descriptor belongs to the caller. The order
// matters: the name is reduced, checked for naming a file at all, matched against the chain, and
// only then held to the rules for names from evidence.
APIRET open_named_file(const std::string& image_path, const std::string& name,
                       const std::vector<std::string>& chain, const named_role& role,
                       named_file* out) {
  const std::string& image = image_path;
  const std::string& shown = name;
  const std::string directory = directory_of(image_path);
  *out = named_file{-1, 0, "", ""};
  std::string wanted = name;
  // For an image in "/ev", the name "/old/base.img" becomes "base.img" and is looked for as
  // "/ev/base.img", with a note. "/ev/base.img" is reduced the same way but needs no note, since
  // the directory is the same.
  if (!name.empty() && name[0] == '/') {
    wanted = file_name_of(name);
    if (!same_directory(directory_of(name), directory))
      out->note = image + " names " + shown + " (" + role.noun + "), which is looked for as " +
                  wanted + " beside it: a name an image gives is never followed "
                  "outside its directory";
  }
  // A zero byte would end the name early at c_str(), so the name opened would differ from the one
  // checked. An absolute "/" has been reduced to an empty name by now.
  if (wanted.empty() || wanted.find('\0') != std::string::npos || wanted == "." ||
      wanted.back() == '/') {
    note_failure("%s: it names %s as %s, which names no file", image.c_str(), shown.c_str(),
                 role.noun);
    return ERROR_INVALID_DATA;
  }
  // Only last components are compared and the first match wins: "../base.img" is served by a chain
  // entry "/mnt/base.img", which is why this comes before the ".." check. The note is dropped
  // because the file is no longer looked for beside the image.
  for (const std::string& vouched : chain) {
    if (file_name_of(vouched) != file_name_of(wanted)) continue;
    out->note.clear();
    return open_chain_file(image, vouched, role, out);
  }
  // RESOLVE_BENEATH would let "a/../b" through, as it stays inside, and walk_beneath does not look
  // for ".." at all, so both rely on this check.
  if (has_dot_dot_component(wanted)) {
    note_failure(
        "%s: it names %s as %s, outside its own directory: refused (name the file in the "
        "disk table with @chain=PATH)",
        image.c_str(), shown.c_str(), role.noun);
    return ERROR_ACCESS_DENIED;
  }
  int fd = -1;
  bool at_directory = false;
  const int error = open_beneath_directory(directory, wanted, &fd, &at_directory);
  // Told apart from a failure on the name, since the same errno would otherwise be blamed on the
  // file.
  if (at_directory) {
    note_failure("%s: its directory cannot be opened: %s", image.c_str(), std::strerror(error));
    return rc_from_errno(error);
  }
  const std::string found = directory == "." ? wanted : directory + "/" + wanted;
  if (error != 0) return refuse_named(image, role, found, error);
  struct stat info {};
  // open_beneath has already checked the type; this is only for the size.
  if (fstat(fd, &info) != 0) {
    const int stat_error = errno;
    close(fd);
    return refuse_named(image, role, found, stat_error);
  }
  out->fd = fd;
  out->size = static_cast<std::uint64_t>(info.st_size);
  out->path = found;
  return NO_ERROR;
}

APIRET open_derived_file(const std::string& path, const std::vector<std::string>& chain,
                         const char* role, int* fd_out, std::uint64_t* size) {
  // A chain entry goes to open_image_file, with the process's rights and links followed, and its
  // result is final: a failure there does not fall back to the file beside the first.
  for (const std::string& vouched : chain)
    if (file_name_of(vouched) == file_name_of(path))
      return open_image_file(vouched, role, fd_out, size);
  int fd = -1;
  bool at_directory = false;
  // Only the last component is confined; the directory part is opened as the path gives it.
  const int error = open_beneath_directory(directory_of(path), file_name_of(path), &fd,
                                           &at_directory);
  if (at_directory) {
    note_failure("%s: its directory cannot be opened: %s", path.c_str(), std::strerror(error));
    return rc_from_errno(error);
  }
  const char* shown = path.c_str();
  switch (error) {
    case 0:
      break;
    case ENOENT:
      note_failure("%s: %s", shown, std::strerror(error));
      return ERROR_OPEN_FAILED;
    case ELOOP:
    case EXDEV:
      note_failure(
          "%s: a symbolic link, which is not followed for %s after the first (the later files "
          "of a set must lie beside the first as files; name the first to search through a link)",
          shown, role);
      return ERROR_ACCESS_DENIED;
    case ENXIO:
    case EISDIR:
    case ENODEV:
    case EINVAL:
      note_failure("%s: %s, which cannot be %s of an image", shown, refused_kind(error), role);
      return ERROR_INVALID_DRIVE;
    case EACCES:
    case EPERM:
      note_failure("%s: %s after the first: %s (the later files of a set are opened with "
                   "the examiner's rights; name it in the disk table with @chain=PATH to have it "
                   "opened as the disk is)",
                   shown, role, std::strerror(error));
      return ERROR_ACCESS_DENIED;
    default:
      note_failure("%s: %s", shown, std::strerror(error));
      return rc_from_errno(error);
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int stat_error = errno;
    close(fd);
    note_failure("%s: %s", shown, std::strerror(stat_error));
    return rc_from_errno(stat_error);
  }
  *fd_out = fd;
  *size = static_cast<std::uint64_t>(info.st_size);
  return NO_ERROR;
}
