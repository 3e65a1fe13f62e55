// Opening a disk as the reader of its kind: a block device, or a disk-image
// file whose format is told by its content, not by its name (a forensic or
// virtual-machine image format, or the raw disk itself).  Only a raw image
// whose name ends in .000 or .001 is taken as the first piece of a split raw
// image.  This is the one place that knows every kind of disk.
#ifndef PLATTERHUNT_READERS_DISK_OPENER_H_
#define PLATTERHUNT_READERS_DISK_OPENER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "readers/disk_reader.h"
#include "readers/image_format.h"

// Opens the disk at `path` read-only, as the reader of its kind: the format
// its content shows, or `*format` when the disk table names one (a raw disk
// that begins as an image does can so be searched raw; an image whose
// content does not show the named format is refused).  A path that is
// neither a block device nor a regular file gives ERROR_INVALID_DRIVE; a
// known container that cannot be read as a disk, ERROR_NOT_SUPPORTED; the
// readers' own codes otherwise.  A file whose name says another format than
// its content is read as its content says, with a warning in the reader.
// `chain` lists files the disk table names for the image's chain
// (backing, parent and extent files kept somewhere else than beside the
// image that names them; see image_paths.h).
struct disk_open_options {
  const image_format* format;      // null: the content tells
  std::vector<std::string> chain;  // the examiner's paths
};

APIRET open_disk_reader(const char* path, const disk_open_options& options, disk_reader* reader);

#endif  // PLATTERHUNT_READERS_DISK_OPENER_H_
