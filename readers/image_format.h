// The formats a disk image can be in: the one table of what the program
// knows of each (its names, the endings its files have, how its content
// begins, which reader reads it, which QEMU driver serves it), and telling
// them apart: by the file's content (its first and last bytes), by its
// name, or by the name the disk table gives it.  Every other place reads
// the table.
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

// Which reader reads a format.
enum class format_reader { raw_file, split_raw, ewf, qemu, none };

struct image_format_info {
  image_format format;
  const char* name;            // in messages: "raw", "split raw", "E01", "qcow2", "VHD or VHDX"
  const char* article;         // "a" or "an", before the name
  const char* table_names[3];  // in the disk table (any case), up to three
  const char* endings[4];      // of file names that say the format (any case)
  format_reader reader;
};

// One kind of file QEMU's block layer serves: its format, how it begins,
// QEMU's driver and its name for people and the JSON report.
struct served_variant {
  image_format format;
  const char* magic;            // its first bytes
  std::size_t magic_length;
  std::int32_t version_at;      // -1, or where a 4-byte big-endian version is that must be...
  std::uint32_t version;        // ...this, for the variant to be it
  const char* driver;           // QEMU's name
  const char* name;             // "qcow2", "VMDK", "VHD", "VHDX"
};

// The table's entry for `format`.
const image_format_info& format_info(image_format format);

// The QEMU variant of a file of `format` (qcow, vmdk or vhdi) that begins
// with `head` (up to 8 bytes or more); the family's first variant when
// none matches.
const served_variant& served_variant_of(image_format format, const unsigned char* head,
                                        std::size_t head_size);

// `head` holds the first bytes of the file (up to 512) and `tail` its last
// 512 bytes (fewer when the file is smaller).
image_format detect_image_format(const std::string& path, const unsigned char* head,
                                 std::size_t head_size, const unsigned char* tail,
                                 std::size_t tail_size);

// Reads the bytes detect_image_format looks at from `fd` and tells.
image_format detect_image_format_of(const std::string& path, int fd, std::uint64_t size);

// The format a file's name says it holds (by its ending: .qcow2, .vmdk,
// .vhd, .vhdx, .E01, ...), or raw when the name says none.
image_format format_named_by(const std::string& path);

// The format's name, as the disk table and the messages write it.
const char* image_format_name(image_format format);

// The format of a disk-table name ("raw", "qcow2", "e01", ...; any case);
// false for a name that is none.
bool image_format_from_name(const std::string& name, image_format* format);

// The format of a QEMU driver's name, as an image names its backing
// file's format ("qcow2", "raw", "vpc", ...); false for one that is none.
bool image_format_from_driver(const std::string& driver, image_format* format);

#endif  // PLATTERHUNT_READERS_IMAGE_FORMAT_H_
