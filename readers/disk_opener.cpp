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
#include "readers/qcow_reader.h"
#include "readers/raw_file_reader.h"
#include "readers/split_raw_reader.h"
#include "readers/vhdi_reader.h"
#include "readers/vmdk_reader.h"

namespace {

// What a file that is neither a disk nor an image is, for people.
const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A path that cannot be opened: its return code and its note.  A file in a
// directory that is missing is "path not found", as the platform has it.
APIRET refuse_path(const char* path, int error) {
  if (error == EACCES || error == EPERM) {
    note_failure("%s: %s: run as root or with sudo, or give the user read access", path,
                 std::strerror(error));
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
  // O_NONBLOCK keeps a FIFO at the path from hanging the open; it is
  // cleared again once the file is known to be a disk or an image.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refuse_path(path, errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return refuse_path(path, error);
  }
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    close(fd);
    note_failure("%s: %s, not a disk or a disk image", path, file_type_name(info.st_mode));
    return ERROR_INVALID_DRIVE;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    return refuse_path(path, error);
  }
  *fd_out = fd;
  *info_out = info;
  return NO_ERROR;
}

bool starts_with(const unsigned char* bytes, std::size_t size, const char* signature,
                 std::size_t length) {
  return size >= length && std::memcmp(bytes, signature, length) == 0;
}

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct format_name {
  const char* name;
  image_format format;
};

constexpr format_name kFormatNames[] = {
    {"raw", image_format::raw},    {"split", image_format::split_raw}, {"e01", image_format::ewf},
    {"qcow2", image_format::qcow}, {"vmdk", image_format::vmdk},       {"vhd", image_format::vhdi},
    {"vhdx", image_format::vhdi},
};

// "a" or "an", for the format's name.
const char* article_for(image_format format) {
  return format == image_format::ewf || format == image_format::unsupported ? "an" : "a";
}

// Opens the image file of `format` at `path`.
APIRET open_image_reader(const char* path, image_format format, disk_reader* reader) {
  switch (format) {
    case image_format::split_raw:
      return open_split_raw_reader(path, reader);
    case image_format::ewf:
      return open_ewf_reader(path, reader);
    case image_format::qcow:
      return open_qcow_reader(path, reader);
    case image_format::vmdk:
      return open_vmdk_reader(path, reader);
    case image_format::vhdi:
      return open_vhdi_reader(path, reader);
    case image_format::raw:
    case image_format::unsupported:
      break;
  }
  note_failure(
      "%s: an Expert Witness version 2 (Ex01) or logical evidence file (L01, Lx01), "
      "which cannot be searched as a disk",
      path);
  return ERROR_NOT_SUPPORTED;
}

}  // namespace

image_format format_named_by(const std::string& path) {
  const std::string name = lower(path);
  for (const char* suffix : {".qcow2", ".qcow", ".qcw"})
    if (ends_with(name, suffix)) return image_format::qcow;
  if (ends_with(name, ".vmdk")) return image_format::vmdk;
  for (const char* suffix : {".vhd", ".vhdx", ".avhd", ".avhdx"})
    if (ends_with(name, suffix)) return image_format::vhdi;
  for (const char* suffix : {".e01", ".s01"})
    if (ends_with(name, suffix)) return image_format::ewf;
  for (const char* suffix : {".ex01", ".l01", ".lx01"})
    if (ends_with(name, suffix)) return image_format::unsupported;
  return image_format::raw;
}

const char* image_format_name(image_format format) {
  switch (format) {
    case image_format::raw:
      return "raw";
    case image_format::split_raw:
      return "split raw";
    case image_format::ewf:
      return "E01";
    case image_format::qcow:
      return "qcow2";
    case image_format::vmdk:
      return "VMDK";
    case image_format::vhdi:
      return "VHD or VHDX";
    case image_format::unsupported:
      break;
  }
  return "Ex01, L01 or Lx01";
}

bool image_format_from_name(const std::string& name, image_format* format) {
  const std::string wanted = lower(name);
  for (const format_name& known : kFormatNames) {
    if (wanted == known.name) {
      *format = known.format;
      return true;
    }
  }
  return false;
}

image_format detect_image_format(const std::string& path, const unsigned char* head,
                                 std::size_t head_size, const unsigned char* tail,
                                 std::size_t tail_size) {
  // Expert Witness, version 1: "EVF" 09 0D 0A FF 00.
  if (starts_with(head, head_size, "EVF\x09\x0d\x0a\xff\x00", 8)) return image_format::ewf;
  if (starts_with(head, head_size, "EVF2\x0d\x0a\x81\x00", 8) ||
      starts_with(head, head_size, "LEF2\x0d\x0a\x81\x00", 8) ||
      starts_with(head, head_size, "LVF\x09\x0d\x0a\xff\x00", 8))
    return image_format::unsupported;
  if (starts_with(head, head_size, "QFI\xfb", 4)) return image_format::qcow;
  if (starts_with(head, head_size, "KDMV", 4) || starts_with(head, head_size, "COWD", 4) ||
      starts_with(head, head_size, "# Disk DescriptorFile", 21))
    return image_format::vmdk;
  if (starts_with(head, head_size, "vhdxfile", 8)) return image_format::vhdi;
  // A dynamic VHD starts with a copy of its footer; a fixed one is the raw
  // disk followed by the footer alone.
  if (starts_with(head, head_size, "conectix", 8) ||
      (tail_size == 512 && std::memcmp(tail, "conectix", 8) == 0))
    return image_format::vhdi;
  if (ends_with(path, ".000") || ends_with(path, ".001")) return image_format::split_raw;
  return image_format::raw;
}

image_format detect_image_format_of(const std::string& path, int fd, std::uint64_t size) {
  unsigned char head[512] = {};
  unsigned char tail[512] = {};
  const ssize_t head_size = pread(fd, head, sizeof head, 0);
  ssize_t tail_size = 0;
  if (size >= sizeof tail) tail_size = pread(fd, tail, sizeof tail, static_cast<off_t>(size - 512));
  return detect_image_format(path, head, head_size > 0 ? static_cast<std::size_t>(head_size) : 0,
                             tail, tail_size > 0 ? static_cast<std::size_t>(tail_size) : 0);
}

APIRET open_disk_reader(const char* path, const image_format* format, disk_reader* reader) {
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
  if (chosen == image_format::raw) {
    rc = open_raw_file_reader(fd, static_cast<std::uint64_t>(info.st_size), reader);
    if (rc != NO_ERROR) {
      close(fd);
      return rc;
    }
  } else {
    close(fd);
    rc = open_image_reader(path, chosen, reader);
    if (rc != NO_ERROR) return rc;
  }
  // A name that says a format the content does not show: most likely an
  // image whose header is damaged, searched here as the bytes of its file.
  const image_format named = format_named_by(path);
  if (format == nullptr && named != image_format::raw && named != found)
    std::snprintf(reader->warning, sizeof reader->warning,
                  "%s: its name says %s %s image, but it does not begin as one does: searched "
                  "as a %s image (name its format in the disk table, PATH@FORMAT, to be sure)",
                  path, article_for(named), image_format_name(named),
                  found == image_format::raw ? "raw" : image_format_name(found));
  return NO_ERROR;
}
