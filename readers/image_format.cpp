/*
 * Recognises disk-image formats by the first and last 512 bytes of a file, and looks formats up by
 * file ending, by the names a user types and by the driver names images store. Constant tables
 * hold what is known of each format, and lookups scan them from the top, so row order decides ties
 * and fallbacks. Detection reads the two blocks through the caller's descriptor, then matches
 * signatures in them; the path is consulted only when none fits. No state is kept between calls.
 */
#include "readers/image_format.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/byte_order.h"

namespace {

// The raw row must stay first, since format_info falls back to row 0. Entries of table_names must
// be lower case, because the name looked up is lowered before it is compared.
constexpr image_format_info kFormats[] = {
    {image_format::raw, "raw", "a", {"raw"}, {}, format_reader::raw_file},
    {image_format::split_raw, "split raw", "a", {"split"}, {}, format_reader::split_raw},
    {image_format::ewf, "E01", "an", {"e01"}, {".e01", ".s01"}, format_reader::ewf},
    {image_format::qcow, "qcow2", "a", {"qcow2"}, {".qcow2", ".qcow", ".qcw"}, format_reader::qemu},
    {image_format::vmdk, "VMDK", "a", {"vmdk"}, {".vmdk"}, format_reader::qemu},
    {image_format::vhdi,
     "VHD or VHDX",
     "a",
     {"vhd", "vhdx"},
     {".vhd", ".vhdx", ".avhd", ".avhdx"},
     format_reader::qemu},
    {image_format::unsupported,
     "Ex01, L01 or Lx01",
     "an",
     {},
     {".ex01", ".l01", ".lx01"},
     format_reader::none},
};

// In order: the first whose magic (and version) a file's head shows is its
// variant.
constexpr served_variant kServed[] = {
    {image_format::qcow, "QFI\xfb", 4, 4, 1, "qcow", "qcow"},
    {image_format::qcow, "QFI\xfb", 4, -1, 0, "qcow2", "qcow2"},
    {image_format::vmdk, "", 0, -1, 0, "vmdk", "VMDK"},
    {image_format::vhdi, "vhdxfile", 8, -1, 0, "vhdx", "VHDX"},
    {image_format::vhdi, "", 0, -1, 0, "vpc", "VHD"},
};

// QEMU's names of formats, as an image names its backing file's.
struct driver_name {
  const char* name;
  image_format format;
};
constexpr driver_name kDrivers[] = {{"raw", image_format::raw},   {"qcow2", image_format::qcow},
                                    {"qcow", image_format::qcow}, {"vmdk", image_format::vmdk},
                                    {"vpc", image_format::vhdi},  {"vhdx", image_format::vhdi}};

// The size test comes first so that a short head is never read past its end. The length is passed
// in because signatures may contain zero bytes; a length of 0 matches any head.
bool starts_with(const unsigned char* bytes, std::size_t size, const char* signature,
                 std::size_t length) {
  return size >= length && std::memcmp(bytes, signature, length) == 0;
}

// The text must be longer than the suffix: "a.e01" ends with ".e01", but ".e01" alone does not.
bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const image_format_info& format_info(image_format format) {
  for (const image_format_info& info : kFormats)
    if (info.format == format) return info;
  return kFormats[0];
}

// Rows of other formats are skipped. A qcow head whose big-endian version is 1 takes the first
// row; version 3 fails that row and takes the second, which asks for the magic alone.
const served_variant& served_variant_of(image_format format, const unsigned char* head,
                                        std::size_t head_size) {
  const served_variant* first = nullptr;
  for (const served_variant& variant : kServed) {
    if (variant.format != format) continue;
    if (first == nullptr) first = &variant;
    if (!starts_with(head, head_size, variant.magic, variant.magic_length)) continue;
    // A negative version_at means no version test. Otherwise four bytes must be present before
    // they are decoded: with version_at 4, the head needs at least 8 bytes.
    if (variant.version_at >= 0 &&
        (head_size < static_cast<std::size_t>(variant.version_at) + 4 ||
         big_endian(head + variant.version_at, 4) != variant.version))
      continue;
    return variant;
  }
  // When nothing matches, the format's first row is returned, or the table's first row for a
  // format that has none, so the reference is always valid.
  return first != nullptr ? *first : kServed[0];
}

// A result of raw also means that no known ending was found.
image_format format_named_by(const std::string& path) {
  const std::string name = lower(path);
  for (const image_format_info& info : kFormats)
    for (const char* ending : info.endings)
      if (ending != nullptr && ends_with(name, ending)) return info.format;
  return image_format::raw;
}

const char* image_format_name(image_format format) { return format_info(format).name; }

bool image_format_from_name(const std::string& name, image_format* format) {
  const std::string wanted = lower(name);
  for (const image_format_info& info : kFormats) {
    for (const char* known : info.table_names) {
      if (known != nullptr && wanted == known) {
        *format = info.format;
        return true;
      }
    }
  }
  // On failure `*format` is left untouched.
  return false;
}

// Unlike image_format_from_name, this comparison is case-sensitive.
bool image_format_from_driver(const std::string& driver, image_format* format) {
  for (const driver_name& known : kDrivers) {
    if (driver == known.name) {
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
  // These containers are recognised so that the opener can refuse them instead of searching them
  // as raw disks.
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
  // Content has priority: a name ending in .001 counts only once every signature has failed.
  if (ends_with(path, ".000") || ends_with(path, ".001")) return image_format::split_raw;
  return image_format::raw;
}

image_format detect_image_format_of(const std::string& path, int fd, std::uint64_t size) {
  unsigned char head[512] = {};
  unsigned char tail[512] = {};
  const ssize_t head_size = pread(fd, head, sizeof head, 0);
  ssize_t tail_size = 0;
  // A file of 1,049,088 bytes has its tail read at 1,048,576. Below 512 bytes no tail is read, and
  // a failed read counts as zero bytes, so its signatures cannot match.
  if (size >= sizeof tail) tail_size = pread(fd, tail, sizeof tail, static_cast<off_t>(size - 512));
  return detect_image_format(path, head, head_size > 0 ? static_cast<std::size_t>(head_size) : 0,
                             tail, tail_size > 0 ? static_cast<std::size_t>(tail_size) : 0);
}
