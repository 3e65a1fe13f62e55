/*
 * Supplies the libqcow operations from which the shared image-chain reader builds a disk reader
 * for a qcow image and its backing files. A file is first checked with plain reads, its magic and
 * then its cluster tables, and is handed to libqcow after it passes; encrypted images are refused.
 * The remaining helpers turn libqcow's error objects into simple results and free those objects. A
 * build without libqcow keeps the same entry point, which then reports that the format is not
 * supported.
 */
#include "readers/qcow_reader.h"

#include "base/failure_note.h"

#if PLATTERHUNT_HAVE_LIBQCOW

#include <fcntl.h>
#include <libqcow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "readers/image_chain.h"

namespace {

// Accepts an error that was never set. Freeing also resets the pointer to null, so the same
// variable can serve the next libqcow call.
void forget(libqcow_error_t** error) {
  if (*error != nullptr) libqcow_error_free(error);
}

// For a file that was opened: a failed close is ignored, so that the handle is freed regardless.
void free_file(libqcow_file_t** file) {
  libqcow_error_t* error = nullptr;
  libqcow_file_close(*file, &error);
  forget(&error);
  libqcow_file_free(file, &error);
  forget(&error);
}

// The count may be at most 8, or the leading bytes are shifted out. Bytes 00 00 01 02 give 258.
std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Whether every cluster the tables of a qcow2 file point to lies within the
// file.  libqcow reads past the end of a cut-short file into memory it does
// not own, so a truncated image is caught here, before any read.
bool clusters_within_file(int fd) {
  struct stat info;
  unsigned char header[48];
  if (fstat(fd, &info) != 0 || pread(fd, header, sizeof header, 0) != sizeof header) return false;
  const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t version = big_endian(header + 4, 4);
  if (version < 2) return true;  // version 1 keeps its tables otherwise
  const std::uint64_t cluster_bits = big_endian(header + 20, 4);
  // Allows clusters from 512 bytes to 2 MiB, which keeps the shift below defined and bounds the
  // buffer that holds one L2 table.
  if (cluster_bits < 9 || cluster_bits > 21) return false;
  const std::uint64_t cluster_size = std::uint64_t{1} << cluster_bits;
  const std::uint64_t l1_entries = big_endian(header + 36, 4);
  const std::uint64_t l1_offset = big_endian(header + 40, 8);
  // Bounding the entry count by the file size also bounds the allocation below: a header cannot
  // ask for a table larger than the file itself.
  if (l1_entries > (file_size / 8) || l1_offset + l1_entries * 8 > file_size) return false;
  // Keeps bits 9 to 55, the host offset, and drops the flag bits around it: 0x8000000000050000
  // becomes 0x50000.
  constexpr std::uint64_t kOffsetMask = 0x00fffffffffffe00ull;
  constexpr std::uint64_t kCompressed = 1ull << 62;
  std::vector<unsigned char> l1(static_cast<std::size_t>(l1_entries * 8));
  if (!l1.empty() && pread(fd, l1.data(), l1.size(), static_cast<off_t>(l1_offset)) !=
                         static_cast<ssize_t>(l1.size()))
    return false;
  std::vector<unsigned char> l2(static_cast<std::size_t>(cluster_size));
  for (std::uint64_t i = 0; i < l1_entries; ++i) {
    const std::uint64_t l2_offset = big_endian(l1.data() + i * 8, 8) & kOffsetMask;
    // Offset zero means that no L2 table is allocated for this range, so there is nothing to
    // check.
    if (l2_offset == 0) continue;
    if (l2_offset + cluster_size > file_size ||
        pread(fd, l2.data(), l2.size(), static_cast<off_t>(l2_offset)) !=
            static_cast<ssize_t>(l2.size()))
      return false;
    // An L2 table fills one cluster with 8-byte entries: 8192 of them when clusters are 64 KiB.
    for (std::uint64_t j = 0; j < cluster_size / 8; ++j) {
      const std::uint64_t entry = big_endian(l2.data() + j * 8, 8);
      if (entry & kCompressed) {
        // Compressed: the host offset sits in the low bits, its length above.
        const std::uint64_t offset_bits = 62 - (cluster_bits - 8);
        // The width of the offset field shrinks as clusters grow: with 64 KiB clusters (16 bits)
        // it is 62 - 8 = 54 bits.
        const std::uint64_t host = entry & ((std::uint64_t{1} << offset_bits) - 1);
        if (host >= file_size) return false;
      } else {
        const std::uint64_t host = entry & kOffsetMask;
        // Zero marks a cluster without data of its own. Otherwise the whole cluster must fit: in a
        // file of 0x60000 bytes with 64 KiB clusters, 0x50000 passes and 0x60000 does not.
        if (host != 0 && host + cluster_size > file_size) return false;
      }
    }
  }
  return true;
}

// Opens one file of the chain read-only.
APIRET open_one(const std::string& path, libqcow_file_t** file) {
  // libqcow says only "cannot open": tell a missing file from a bad one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_OPEN_FAILED : rc_from_errno(errno);
  unsigned char magic[4] = {};
  const bool is_qcow = pread(fd, magic, 4, 0) == 4 && magic[0] == 'Q' && magic[1] == 'F' &&
                       magic[2] == 'I' && magic[3] == 0xfb;
  // The table check runs after the magic matched, because it takes the header fields at face
  // value.
  const bool whole = is_qcow && clusters_within_file(fd);
  close(fd);
  // Tested before the table result, which is also false for a file of another format and would
  // give the wrong error.
  if (!is_qcow) {
    note_failure("%s is not a qcow image, which a backing file of one must be", path.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  if (!whole) return ERROR_INVALID_DATA;
  libqcow_error_t* error = nullptr;
  if (libqcow_file_initialize(file, &error) != 1) {
    forget(&error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (libqcow_file_open(*file, path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
    // The open failed, so the handle is freed without a close. The error is dropped first because
    // the next call reuses the variable.
    forget(&error);
    libqcow_file_free(file, &error);
    forget(&error);
    return ERROR_INVALID_DATA;
  }
  std::uint32_t method = LIBQCOW_ENCRYPTION_METHOD_NONE;
  if (libqcow_file_get_encryption_method(*file, &method, &error) != 1 ||
      method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
    forget(&error);
    // From here on the file is open, so it needs the close as well as the free.
    free_file(file);
    note_failure("%s is encrypted, which is not supported", path.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  return NO_ERROR;
}

// The backing file a file of the chain names, or "" when it has none.
std::string backing_file_of(libqcow_file_t* file) {
  libqcow_error_t* error = nullptr;
  std::size_t size = 0;
  // The size counts the terminating zero, so 1 stands for an empty name.
  if (libqcow_file_get_utf8_backing_filename_size(file, &size, &error) != 1 || size <= 1) {
    forget(&error);
    return "";
  }
  std::vector<std::uint8_t> name(size);
  if (libqcow_file_get_utf8_backing_filename(file, name.data(), size, &error) != 1) {
    forget(&error);
    return "";
  }
  // Built from a C string, so the terminating zero does not become part of the name.
  return std::string(reinterpret_cast<const char*>(name.data()));
}

bool set_parent(libqcow_file_t* child, libqcow_file_t* parent) {
  libqcow_error_t* error = nullptr;
  const bool linked = libqcow_file_set_parent_file(child, parent, &error) == 1;
  forget(&error);
  return linked;
}

// The size is written even when the query fails, so the return value decides whether it may be
// used.
bool media_size(libqcow_file_t* handle, std::uint64_t* size) {
  libqcow_error_t* error = nullptr;
  size64_t media = 0;
  const bool known = libqcow_file_get_media_size(handle, &media, &error) == 1;
  forget(&error);
  *size = media;
  return known;
}

// Passes on libqcow's count, which is -1 on failure; the reason is discarded.
ssize_t read_at(libqcow_file_t* handle, std::uint64_t offset, unsigned char* buffer,
                std::size_t length) {
  libqcow_error_t* error = nullptr;
  const ssize_t got = libqcow_file_read_buffer_at_offset(handle, buffer, length,
                                                         static_cast<off64_t>(offset), &error);
  forget(&error);
  return got;
}

constexpr image_chain_ops<libqcow_file_t> kChainOps = {open_one,  backing_file_of, set_parent,
                                                       free_file, media_size,      read_at};

}  // namespace

APIRET open_qcow_reader(const char* path, disk_reader* reader) {
  return open_image_chain_reader(path, kChainOps, "qcow2 image", reader);
}

#else  // built without libqcow

// Leaves the reader untouched and fails whatever the path holds.
APIRET open_qcow_reader(const char* path, disk_reader*) {
  note_failure("%s: a qcow2 image, and this build has no libqcow to read it", path);
  return ERROR_NOT_SUPPORTED;
}

#endif
