#include "readers/disk_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/failure_note.h"
#include "readers/block_device_reader.h"
#include "readers/ewf_reader.h"
#include "readers/image_format.h"
#include "readers/image_paths.h"
#include "readers/qemu_image_reader.h"
#include "readers/raw_file_reader.h"
#include "readers/split_raw_reader.h"

namespace {

// A path that cannot be opened: its return code and its note.  A file in a
// directory that is missing is "path not found", as the platform has it.
APIRET refuse_path(const char* path, int error) {
  if (error == EACCES) {
    note_failure("%s: %s: run as root or with sudo, or give the user read access", path,
                 std::strerror(error));
    return rc_from_errno(error);
  }
  // Not a matter of file permissions: a policy that holds for root too.
  if (error == EPERM) {
    note_failure(
        "%s: %s: the system refuses this even to root (a security module, a lockdown or the "
        "device's own protection), so sudo does not help",
        path, std::strerror(error));
    return rc_from_errno(error);
  }
  note_failure("%s: %s", path, std::strerror(error));
  if (error == ENOENT) {
    std::string directory = path;
    const std::size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? "." : directory.substr(0, slash == 0 ? 1 : slash);
    struct stat info;
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      note_failure("%s: %s (the directory %s is missing)", path, std::strerror(error),
                   directory.c_str());
      return ERROR_PATH_NOT_FOUND;
    }
  }
  return rc_from_errno(error);
}

// Opens `path` read-only and makes sure it is a disk or a disk-image file.
APIRET open_read_only(const char* path, int* fd_out, struct stat* info_out) {
  int fd = -1;
  struct stat info {};
  if (const int error = open_without_waiting(path, &fd, &info)) return refuse_path(path, error);
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    close(fd);
    note_failure("%s: %s, not a disk or a disk image", path, file_kind_name(info.st_mode));
    return ERROR_INVALID_DRIVE;
  }
  *fd_out = fd;
  *info_out = info;
  return NO_ERROR;
}

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// For a file named NAME.NNN (NNN from 002 on), the first piece of its set
// (NAME.001, or NAME.000) when that lies beside it; "" otherwise.
std::string first_piece_beside(const std::string& path) {
  if (path.size() < 5 || path[path.size() - 4] != '.') return "";
  const std::string digits = path.substr(path.size() - 3);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits == "000" ||
      digits == "001")
    return "";
  const std::string stem = path.substr(0, path.size() - 3);
  for (const char* first : {"001", "000"}) {
    struct stat info;
    if (stat((stem + first).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return stem + first;
  }
  return "";
}

// "a" or "an", for the format's name.
const char* article_for(image_format format) { return format_info(format).article; }

// Opens the image file of `format` at `path`, with the reader the table
// names for it.
APIRET open_image_reader(const char* path, image_format format,
                         const std::vector<std::string>& chain, disk_reader* reader) {
  switch (format_info(format).reader) {
    case format_reader::split_raw:
      return open_split_raw_reader(path, chain, reader);
    case format_reader::ewf:
      return open_ewf_reader(path, chain, reader);
    case format_reader::qemu:
      return open_qemu_image_reader(path, format, chain, reader);
    case format_reader::raw_file:
    case format_reader::none:
      break;
  }
  note_failure(
      "%s: an Expert Witness version 2 (Ex01) or logical evidence file (L01, Lx01), "
      "which cannot be searched as a disk",
      path);
  return ERROR_NOT_SUPPORTED;
}

}  // namespace

APIRET open_disk_reader(const char* path, const disk_open_options& options, disk_reader* reader) {
  const image_format* format = options.format;
  int fd = -1;
  struct stat info {};
  APIRET rc = open_read_only(path, &fd, &info);
  if (rc != NO_ERROR) return rc;
  if (S_ISBLK(info.st_mode)) {
    if (format != nullptr && *format != image_format::raw) {
      close(fd);
      note_failure("%s: a block device, which is searched as it is: @%s applies to image files",
                   path, image_format_name(*format));
      return ERROR_NOT_SUPPORTED;
    }
    rc = open_block_device_reader(path, fd, info, reader);
    if (rc != NO_ERROR) close(fd);
    return rc;
  }
  // A disk-image file: which kind is told by what it holds, unless the disk
  // table says.
  const image_format found =
      detect_image_format_of(path, fd, static_cast<std::uint64_t>(info.st_size));
  image_format chosen = format != nullptr ? *format : found;
  if (format != nullptr && *format != image_format::raw && *format != image_format::split_raw &&
      found != *format) {
    close(fd);
    note_failure(
        "%s: named %s %s image in the disk table, but it does not begin as one does "
        "(damaged, or not that format)",
        path, article_for(*format), image_format_name(*format));
    return ERROR_INVALID_DATA;
  }
  if (format != nullptr && *format == image_format::split_raw && !ends_with(path, ".000") &&
      !ends_with(path, ".001")) {
    close(fd);
    note_failure("%s: named the first piece of a split raw image, which is NAME.000 or NAME.001",
                 path);
    return ERROR_INVALID_DATA;
  }
  // A later piece of a split set named alone would be searched as a disk
  // of its own, its sectors numbered from its first byte.
  const std::string first_piece = first_piece_beside(path);
  if (format == nullptr && chosen == image_format::raw && !first_piece.empty()) {
    close(fd);
    note_failure(
        "%s: a later piece of a split raw image whose first piece is %s: name that one to "
        "search the whole disk (or this piece alone with %s@raw)",
        path, first_piece.c_str(), path);
    return ERROR_INVALID_DATA;
  }
  if (chosen == image_format::raw) {
    rc = open_raw_file_reader(fd, static_cast<std::uint64_t>(info.st_size), reader);
    if (rc != NO_ERROR) {
      close(fd);
      return rc;
    }
  } else {
    close(fd);
    rc = open_image_reader(path, chosen, options.chain, reader);
    if (rc != NO_ERROR) return rc;
  }
  // A name that says a format the content does not show: most likely an
  // image whose header is damaged, searched here as the bytes of its file.
  const image_format named = format_named_by(path);
  if (format == nullptr && named != image_format::raw && named != found) {
    const std::size_t used = std::strlen(reader->warning);
    std::snprintf(reader->warning + used, sizeof reader->warning - used,
                  "%s%s: its name says %s %s image, but it does not begin as one does: searched "
                  "as a %s image (name its format in the disk table, PATH@FORMAT, to be sure)",
                  used > 0 ? "; " : "", path, article_for(named), image_format_name(named),
                  found == image_format::raw ? "raw" : image_format_name(found));
  }
  return NO_ERROR;
}
