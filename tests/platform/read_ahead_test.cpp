// The read-ahead and the aligned reads under the track reads, on a fake disk
// that checks every request, fails chosen byte ranges and counts its reads
// (support/fake_disk.h).
#include "platform/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "readers/disk_reader.h"
#include "support/fake_disk.h"

namespace {

// A track read as the disk services do it: what the read-ahead serves, then
// the rest on its own.
APIRET read_track_at(fake_disk& disk, read_ahead* ahead, std::uint64_t offset, std::size_t length,
                     std::vector<unsigned char>* out, std::size_t* served = nullptr) {
  out->assign(length, 0xEE);
  const std::size_t got = serve_from_read_ahead(ahead, offset, out->data(), length);
  if (served != nullptr) *served = got;
  return read_span(&disk.reader, offset + got, out->data() + got, length - got, true);
}

constexpr std::size_t kTrack = 63 * 512;

struct shape {
  const char* name;
  std::uint32_t alignment;
  std::size_t chunk;
  int requests;
};
const shape kShapes[] = {{"buffered, one request", 1, 512 * 1024, 1},
                         {"buffered, two requests", 1, 1024 * 1024, 2},
                         {"direct 512, three in flight", 512, 1024 * 1024, 3},
                         {"direct 4096, three in flight", 4096, 1024 * 1024, 3}};

TEST(read_ahead, sequential_tracks_come_from_the_read_ahead) {
  for (const shape& s : kShapes) {
    // Not a multiple of the track size, nor of the chunks.
    fake_disk& disk = new_fake_disk(5 * 1024 * 1024 + 3 * 4096, s.alignment, s.chunk, s.requests);
    read_ahead* ahead = start_read_ahead(&disk.reader);
    ASSERT_NE(ahead, nullptr);
    std::size_t total_served = 0;
    std::vector<unsigned char> track;
    for (std::uint64_t offset = 0; offset < disk.bytes.size() + kTrack; offset += kTrack) {
      std::size_t served = 0;
      ASSERT_EQ(read_track_at(disk, ahead, offset, kTrack, &track, &served), NO_ERROR);
      ASSERT_EQ(track, disk.expected(offset, kTrack)) << s.name << " at " << offset;
      total_served += served;
    }
    EXPECT_EQ(total_served, disk.bytes.size()) << s.name;
    EXPECT_EQ(disk.misaligned_requests, 0) << s.name;
  }
}

TEST(read_ahead, jumps_and_repeats_read_the_right_bytes) {
  for (const shape& s : kShapes) {
    fake_disk& disk = new_fake_disk(3 * 1024 * 1024, s.alignment, s.chunk, s.requests);
    read_ahead* ahead = start_read_ahead(&disk.reader);
    ASSERT_NE(ahead, nullptr);
    std::vector<unsigned char> track;
    for (std::uint64_t offset : {0ull, 32256ull, 1048576ull, 8192ull, 8192ull, 3145728ull - 4096,
                                 3145728ull, 100ull, 0ull, 2000000ull, 2032256ull}) {
      ASSERT_EQ(read_track_at(disk, ahead, offset, kTrack, &track), NO_ERROR);
      ASSERT_EQ(track, disk.expected(offset, kTrack)) << s.name << " at " << offset;
    }
    EXPECT_EQ(disk.misaligned_requests, 0) << s.name;
  }
}

TEST(read_ahead, a_bad_sector_fails_its_own_track_only_and_is_read_twice_at_most) {
  for (const shape& s : kShapes) {
    for (std::uint64_t bad_sector : {0ull, 5000ull, 6047ull, 6048ull, 6049ull, 8191ull}) {
      fake_disk& disk = new_fake_disk(8 * 1024 * 1024, s.alignment, s.chunk, s.requests);
      const std::uint64_t unit = std::max<std::uint64_t>(s.alignment, 512);
      const std::uint64_t bad_start = bad_sector * 512 / unit * unit;
      disk.bad.emplace_back(bad_start, bad_start + unit);
      read_ahead* ahead = start_read_ahead(&disk.reader);
      ASSERT_NE(ahead, nullptr);
      // The first track that overlaps the bad unit is where reading stops.
      const std::uint64_t failing_track = bad_start / kTrack;
      std::vector<unsigned char> track;
      std::uint64_t index = 0;
      for (;; ++index) {
        const APIRET rc = read_track_at(disk, ahead, index * kTrack, kTrack, &track);
        if (rc != NO_ERROR) {
          EXPECT_EQ(rc, ERROR_READ_FAULT);
          break;
        }
        ASSERT_EQ(track, disk.expected(index * kTrack, kTrack)) << s.name << " track " << index;
      }
      EXPECT_EQ(index, failing_track) << s.name << ", bad sector " << bad_sector;
      EXPECT_LE(disk.failing_reads, 2) << s.name << ", bad sector " << bad_sector;
      EXPECT_EQ(disk.misaligned_requests, 0) << s.name;
    }
  }
}

TEST(read_ahead, reads_ahead_again_past_a_chunk_that_failed) {
  for (const shape& s : kShapes) {
    // The failure goes away on the second read: the tracks in the failed
    // chunk are read on their own and succeed, and past it the read-ahead
    // serves again without reading the failed chunk a second time.
    fake_disk& disk = new_fake_disk(6 * 1024 * 1024, s.alignment, s.chunk, s.requests);
    disk.bad.emplace_back(1024 * 1024 + 4096, 1024 * 1024 + 8192);
    disk.bad_only_once = true;
    read_ahead* ahead = start_read_ahead(&disk.reader);
    ASSERT_NE(ahead, nullptr);
    std::vector<unsigned char> track;
    std::size_t served_past = 0;
    for (std::uint64_t offset = 0; offset < disk.bytes.size(); offset += kTrack) {
      std::size_t served = 0;
      ASSERT_EQ(read_track_at(disk, ahead, offset, kTrack, &track, &served), NO_ERROR);
      ASSERT_EQ(track, disk.expected(offset, kTrack)) << s.name << " at " << offset;
      if (offset >= 3 * 1024 * 1024) served_past += served;
    }
    EXPECT_GT(served_past, 0u) << s.name;
    EXPECT_EQ(disk.failing_reads, 1) << s.name;
    std::size_t reads_of_failed_chunk = 0;
    for (const auto& read : disk.reads)
      if (read.first <= 1024 * 1024 + 4096 && read.first + read.second > 1024 * 1024 + 4096 &&
          read.second > kTrack + 8192)
        ++reads_of_failed_chunk;
    EXPECT_EQ(reads_of_failed_chunk, 1u) << s.name;
  }
}

TEST(read_span, widens_to_whole_blocks_and_keeps_the_end_of_the_disk) {
  fake_disk disk(64 * 1024 + 4096, 4096, 1024 * 1024, 1);
  std::vector<unsigned char> out(kTrack + 1000);
  for (std::uint64_t offset : {0ull, 512ull, 32256ull, 4095ull, 40000ull}) {
    ASSERT_EQ(read_span(&disk.reader, offset, out.data() + 1, kTrack, true), NO_ERROR);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.begin() + 1 + kTrack,
                           disk.expected(offset, kTrack).begin()))
        << offset;
  }
  EXPECT_EQ(disk.misaligned_requests, 0);
  // Past the end: zeros for a derived geometry, a failure for an explicit one.
  EXPECT_EQ(read_span(&disk.reader, 60000, out.data(), kTrack, false), ERROR_SECTOR_NOT_FOUND);
  ASSERT_EQ(read_span(&disk.reader, 80000, out.data(), 1000, true), NO_ERROR);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 1000, 0), 1000);
}

}  // namespace
