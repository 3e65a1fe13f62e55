// A block device's reader on a real loop device: its logical sector size,
// and reads that a direct request refuses falling back to the page cache.
#include "readers/block_device_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(block_device_reader, direct_reads_in_logical_sectors_and_falls_back_when_refused) {
  temp_dir dir;
  std::vector<unsigned char> bytes(1024 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  write_file(dir.file("disk.img"), bytes);
  loop_device loop(dir.file("disk.img"), 4096);
  if (!loop.refused().empty()) GTEST_SKIP() << loop.refused();
  const int fd = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  // A reader lasts as long as the process, as the disk handle does: kept
  // where it stays reachable.
  static disk_reader reader{};
  ASSERT_EQ(open_block_device_reader(loop.path().c_str(), fd, info, &reader), NO_ERROR);
  EXPECT_EQ(reader.size_bytes, bytes.size());
  EXPECT_EQ(reader.alignment, 4096u);
  unsigned char* buffer = allocate_read_buffer(8192);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(reader.read_at(&reader, 4096, buffer, 8192), NO_ERROR);
  EXPECT_TRUE(std::equal(buffer, buffer + 8192, bytes.begin() + 4096));
  // Half a logical sector: the device refuses it as a direct read, and the
  // reader goes on through the page cache with the right bytes.
  ASSERT_EQ(reader.read_at(&reader, 512, buffer, 512), NO_ERROR);
  EXPECT_TRUE(std::equal(buffer, buffer + 512, bytes.begin() + 512));
  ASSERT_EQ(reader.read_at(&reader, 8192, buffer, 4096), NO_ERROR);
  EXPECT_TRUE(std::equal(buffer, buffer + 4096, bytes.begin() + 8192));
  std::free(buffer);
}

}  // namespace
