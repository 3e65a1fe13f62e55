#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "support/test_support.h"

namespace {

class read_ahead_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(99);
    // Not a multiple of the track size, nor of the read-ahead's chunks.
    contents.resize(3 * 1024 * 1024 + 12345);
    for (unsigned char& byte : contents) byte = static_cast<unsigned char>(random());
    write_file(dir.file("disk.img"), contents);
    fd = open(dir.file("disk.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ahead = start_read_ahead(fd);
    ASSERT_NE(ahead, nullptr);
  }

  // What a track read sees: the read-ahead's share, then the rest directly.
  std::vector<unsigned char> read_at(std::uint64_t offset, std::size_t length,
                                     std::size_t* served) {
    std::vector<unsigned char> out(length, 0xEE);
    *served = serve_from_read_ahead(ahead, offset, out.data(), length);
    const ssize_t got =
        pread(fd, out.data() + *served, length - *served, static_cast<off_t>(offset + *served));
    out.resize(*served + static_cast<std::size_t>(got > 0 ? got : 0));
    return out;
  }

  std::vector<unsigned char> expected(std::uint64_t offset, std::size_t length) const {
    if (offset >= contents.size()) return {};
    const std::size_t end = std::min<std::size_t>(contents.size(), offset + length);
    return std::vector<unsigned char>(contents.begin() + static_cast<long>(offset),
                                      contents.begin() + static_cast<long>(end));
  }

  temp_dir dir;
  std::vector<unsigned char> contents;
  int fd = -1;
  read_ahead* ahead = nullptr;
};

TEST_F(read_ahead_test, sequential_tracks_come_from_the_read_ahead) {
  const std::size_t track = 63 * 512;
  std::size_t total_served = 0;
  for (std::uint64_t offset = 0; offset < contents.size() + track; offset += track) {
    std::size_t served = 0;
    ASSERT_EQ(read_at(offset, track, &served), expected(offset, track)) << offset;
    total_served += served;
  }
  // Everything the file holds was served ahead; nothing past its end was.
  EXPECT_EQ(total_served, contents.size());
}

TEST_F(read_ahead_test, jumps_and_repeats_read_the_right_bytes) {
  const std::size_t track = 4096;
  for (std::uint64_t offset :
       {0ull, 4096ull, 1048576ull, 8192ull, 8192ull, 3145728ull, 3145728ull + 4096,
        3145728ull + 8192, 3145728ull + 12288, 100ull, 0ull}) {
    std::size_t served = 0;
    ASSERT_EQ(read_at(offset, track, &served), expected(offset, track)) << offset;
  }
}

}  // namespace

namespace {

TEST(read_ahead, serves_nothing_where_reading_fails) {
  // Every read of a directory fails; the read-ahead must hand the whole
  // request back to the caller, whose own read then meets the error.
  temp_dir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  read_ahead* ahead = start_read_ahead(fd);
  ASSERT_NE(ahead, nullptr);
  std::vector<unsigned char> out(4096);
  for (std::uint64_t offset : {0ull, 4096ull, 8192ull})
    EXPECT_EQ(serve_from_read_ahead(ahead, offset, out.data(), out.size()), 0u) << offset;
}

}  // namespace
