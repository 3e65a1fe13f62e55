/*
 * Checks that detect_image_format picks the format from the first bytes of a file, its last 512
 * bytes and its name. Each row of one table gives these three and the expected result, and a
 * single loop runs them all. Content wins over the name: a qcow head in disk.001 is still qcow.
 * The name decides only for split raw, and anything unrecognised is raw, even when it is called
 * disk.E01.
 */
#include "readers/disk_opener.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct format_case {
  const char* name;
  std::string path;
  std::string head;  // the first bytes
  std::string tail;  // the last 512 bytes, or empty
  image_format expected;
};

TEST(detect_image_format, tells_by_content_and_only_split_raw_by_name) {
  const std::string footer = "conectix" + std::string(504, '\0');
  // The EVF, EVF2 and LVF heads give their length of 8 because they contain a zero byte at the
  // end, where a plain literal would stop. The qcow2 literal does stop at its first zero, leaving
  // a 4-byte head.
  const std::vector<format_case> cases = {
      {"E01", "case.bin", std::string("EVF\x09\x0d\x0a\xff\x00", 8), "", image_format::ewf},
      {"Ex01 is refused", "case.Ex01", std::string("EVF2\x0d\x0a\x81\x00", 8), "",
       image_format::unsupported},
      {"L01 is refused", "case.L01", std::string("LVF\x09\x0d\x0a\xff\x00", 8), "",
       image_format::unsupported},
      {"qcow2", "vm.img", "QFI\xfb\x00\x00\x00\x03", "", image_format::qcow},
      {"sparse VMDK", "disk", "KDMV", "", image_format::vmdk},
      {"VMDK descriptor", "disk.txt", "# Disk DescriptorFile\nversion=1", "", image_format::vmdk},
      {"VHDX", "disk", "vhdxfile", "", image_format::vhdi},
      {"dynamic VHD", "disk", "conectix", "", image_format::vhdi},
      {"fixed VHD: a footer at the end", "disk.raw", "\xeb\x63\x90", footer, image_format::vhdi},
      {"split raw by name", "disk.001", "\xeb\x63\x90", "", image_format::split_raw},
      {"split raw from .000", "disk.000", "", "", image_format::split_raw},
      {"a format wins over the name", "disk.001", "QFI\xfb", "", image_format::qcow},
      {"E01 named like a raw image", "disk.img", std::string("EVF\x09\x0d\x0a\xff\x00", 8), "",
       image_format::ewf},
      {"anything else is raw", "disk.E01", "\xeb\x63\x90MSDOS5.0", "", image_format::raw},
      {"an empty file is raw", "empty.img", "", "", image_format::raw},
  };
  for (const format_case& c : cases) {
    const auto* head = reinterpret_cast<const unsigned char*>(c.head.data());
    const auto* tail = reinterpret_cast<const unsigned char*>(c.tail.data());
    EXPECT_EQ(detect_image_format(c.path, head, c.head.size(), tail, c.tail.size()), c.expected)
        << c.name;
  }
}

}  // namespace
