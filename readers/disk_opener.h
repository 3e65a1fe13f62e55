// Opening a disk as the reader of its kind: a block device, or a disk-image
// file whose format is told by its content, not by its name (a forensic or
// virtual-machine image format, or the raw disk itself).  Only a raw image
// whose name ends in .000 or .001 is taken as the first piece of a split raw
// image.  This is the one place that knows every kind of disk.
#ifndef PLATTERHUNT_READERS_DISK_OPENER_H_
#define PLATTERHUNT_READERS_DISK_OPENER_H_

#include <cstdint>
#include <string>

#include "readers/disk_reader.h"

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

// Opens the disk at `path` read-only, as the reader of its kind: the format
// its content shows, or `*format` when the disk table names one (a raw disk
// that begins as an image does can so be searched raw; an image whose
// content does not show the named format is refused).  A path that is
// neither a block device nor a regular file gives ERROR_INVALID_DRIVE; a
// known container that cannot be read as a disk, ERROR_NOT_SUPPORTED; the
// readers' own codes otherwise.  A file whose name says another format than
// its content is read as its content says, with a warning in the reader.
APIRET open_disk_reader(const char* path, const image_format* format, disk_reader* reader);

#endif  // PLATTERHUNT_READERS_DISK_OPENER_H_
