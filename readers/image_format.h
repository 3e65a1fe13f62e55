// The formats a disk image can be in, and telling them apart: by the
// file's content (its first and last bytes), by its name, or by the name
// the disk table gives it.
#ifndef PLATTERHUNT_READERS_IMAGE_FORMAT_H_
#define PLATTERHUNT_READERS_IMAGE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

enum class image_format {
  raw,        // the disk byte for byte
  split_raw,  // NAME.001, NAME.002, ... (or from NAME.000) in order
  ewf,        // Expert Witness (E01), in one or more segments
  qcow,       // QEMU copy-on-write, version 1 to 3
  vmdk,       // VMware: a descriptor or a sparse extent
  vhdi,       // Microsoft Virtual Hard Disk, VHD or VHDX
  // Known containers that cannot be read as a disk here: Expert Witness
  // version 2 (Ex01) and logical evidence files (L01, Lx01).  Read as raw,
  // their compressed contents would pass for the disk.
  unsupported,
};

// `head` holds the first bytes of the file (up to 512) and `tail` its last
// 512 bytes (fewer when the file is smaller).
image_format detect_image_format(const std::string& path, const unsigned char* head,
                                 std::size_t head_size, const unsigned char* tail,
                                 std::size_t tail_size);

// Reads the bytes detect_image_format looks at from `fd` and tells.
image_format detect_image_format_of(const std::string& path, int fd, std::uint64_t size);

// The format a file's name says it holds (by its extension: .qcow2, .vmdk,
// .vhd, .vhdx, .E01, ...), or raw when the name says none.
image_format format_named_by(const std::string& path);

// The format's name, as the disk table and the messages write it.
const char* image_format_name(image_format format);

// The format of a disk-table name ("raw", "qcow2", "e01", ...; any case);
// false for a name that is none.
bool image_format_from_name(const std::string& name, image_format* format);

#endif  // PLATTERHUNT_READERS_IMAGE_FORMAT_H_
