// The system's numbering of its physical disks, as the stand-in sees it.
//
// Disk n is the n-th entry of PLATTERHUNT_DISKS, a ':'-separated list of
// paths to block devices or disk-image files, each optionally followed by an
// explicit geometry "@CYLINDERS/HEADS/SECTORS", by the image's format
// "@FORMAT" (raw, split, e01, qcow2, vmdk, vhd, vhdx), and by any number of
// "@chain=PATH": a backing, parent or extent file of the image that lies
// somewhere else than beside the image that names it, taken for the name
// whose last component is the file's own; in any order.  Without the variable, the
// table is the machine's whole disks from /sys/block, in name order.
#ifndef PLATTERHUNT_PLATFORM_DISK_TABLE_H_
#define PLATTERHUNT_PLATFORM_DISK_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.h"
#include "base/return_codes.h"
#include "readers/disk_opener.h"

struct disk_table_entry {
  std::string path;
  bool explicit_geometry;
  disk_geometry geometry;  // valid when explicit_geometry
  bool explicit_format;
  image_format format;             // valid when explicit_format
  std::vector<std::string> chain;  // files named with @chain=
};

// Parses one entry of the variable.  ERROR_BAD_FORMAT for an empty path, a
// text after '@' that is neither three numbers 0..65535 separated by '/'
// nor a format's name nor "chain=PATH", or a geometry or format given
// twice.
APIRET parse_disk_table_entry(std::string_view text, disk_table_entry* entry);

// Entry `number` (1-based) of a ':'-separated table text.
// ERROR_INVALID_DRIVE when the table has no such entry.
APIRET find_disk_table_entry(std::string_view table, int number, disk_table_entry* entry);

// Names of the whole disks under a /sys/block-like directory: entries with a
// device behind them, not loop, ram or zram devices, sorted by name.
std::vector<std::string> list_whole_disks(const char* sys_block_dir);

// From now on the table this process sees is the one disk at `path`, taken
// as written (PLATTERHUNT_DISKS and the machine's disks are not looked at).
void use_only_disk(const std::string& path);

// Looks disk `number` up in the table this process sees.  A failure is
// noted in words (base/failure_note.h).
APIRET lookup_disk(int number, disk_table_entry* entry);

// How many entries the table this process sees has.
int count_disks();

// The geometry a disk of `size_bytes` presents without an explicit one: 63
// sectors per track, heads as disks conventionally translate them, and enough
// cylinders to cover every sector (a partial last sector counts).  Heads grow
// beyond 255 when 65535 cylinders would not do.  False when even 65535 heads
// cannot cover the device.
bool derive_geometry(std::uint64_t size_bytes, disk_geometry* geometry);

#endif  // PLATTERHUNT_PLATFORM_DISK_TABLE_H_
