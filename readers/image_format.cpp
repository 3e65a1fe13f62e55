#include "readers/image_format.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

namespace {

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
