// Whole tracks handed out many at a time, with and without read-ahead, on a
// fake disk that checks every request and fails chosen byte ranges.
#include "platform/track_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/fake_disk.h"

namespace {

constexpr std::uint32_t kTrack = 63 * 512;

struct shape {
  const char* name;
  std::uint32_t alignment;
  std::size_t chunk;
  int requests;  // 0: no read-ahead, pieces read straight from the disk
};
const shape kShapes[] = {{"page cache, no read-ahead", 1, 1024 * 1024, 0},
                         {"4096-byte sectors, no read-ahead", 4096, 1024 * 1024, 0},
                         {"library, one request", 1, 1024 * 1024, 1},
                         {"direct 512, three in flight", 512, 1024 * 1024, 3},
                         {"direct 4096, three in flight", 4096, 1024 * 1024, 3}};

struct walk {
  std::uint64_t tracks_read = 0;  // before the first that failed
  APIRET rc = NO_ERROR;
  std::uint32_t largest_piece = 0;
};

// Asks for the disk's tracks in order, up to `max_tracks` at a time, checks
// every byte handed out, and stops at the first failure.
walk walk_tracks(fake_disk& disk, std::uint64_t tracks, std::uint32_t max_tracks,
                 bool zero_past_end) {
  track_pieces pieces;
  // The read-ahead starts before the pieces are set up, since init_track_pieces takes both it and
  // the reader. Shapes with requests 0 are meant to run without one, so the same walk covers both
  // ways of reading.
  init_track_pieces(&disk.reader, start_read_ahead(&disk.reader), &pieces);
  walk result;
  while (result.tracks_read < tracks) {
    const std::uint32_t wanted = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(max_tracks, tracks - result.tracks_read));
    const unsigned char* bytes = nullptr;
    std::uint32_t count = 0;
    const std::uint64_t offset = result.tracks_read * kTrack;
    result.rc = view_track_piece(&pieces, offset, kTrack, wanted, zero_past_end, &bytes, &count);
    if (result.rc != NO_ERROR) break;
    // A piece may hold fewer tracks than wanted, but at least one, because the walk moves forward
    // by count and must not skip or repeat a track.
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, wanted);
    // The bytes are compared before the next view_track_piece call and before the release, while
    // the pointer still belongs to the current piece.
    const std::vector<unsigned char> expected = disk.expected(offset, std::size_t{count} * kTrack);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes))
        << "at track " << result.tracks_read;
    result.largest_piece = std::max(result.largest_piece, count);
    result.tracks_read += count;
  }
  release_track_pieces(&pieces);
  return result;
}

TEST(track_pieces, every_track_in_pieces_of_many) {
  for (const shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    // Not a multiple of the tracks nor of the chunks: the last track is
    // partly past the end and reads as zeros.
    fake_disk& disk = new_fake_disk(5 * 1024 * 1024 + 3 * 4096, s.alignment, s.chunk, s.requests);
    // Rounds up: 5255168 bytes make 162 whole tracks and 29696 bytes of a 163rd, whose last 2560
    // bytes must come back as zeros.
    const std::uint64_t tracks = (disk.bytes.size() + kTrack - 1) / kTrack;
    const walk result = walk_tracks(disk, tracks, 1000, true);
    EXPECT_EQ(result.rc, NO_ERROR);
    EXPECT_EQ(result.tracks_read, tracks);
    // The walk asks for up to 1000 tracks, so the request is not what limits a piece. A chunk of 1
    // MiB holds 32 whole tracks of 32256 bytes, and 30 leaves a little room below that.
    EXPECT_GE(result.largest_piece, 30u) << "pieces of many tracks";
    EXPECT_EQ(disk.misaligned_requests, 0);
  }
}

TEST(track_pieces, a_track_not_all_there_fails_with_an_explicit_geometry) {
  for (const shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    fake_disk& disk = new_fake_disk(100 * kTrack + 4096, s.alignment, s.chunk, s.requests);
    // Track index 100 has only 4096 of its 32256 bytes on the disk. Without zero_past_end the walk
    // must still hand out the 100 whole tracks before it reports the error.
    const walk result = walk_tracks(disk, 101, 1000, false);
    EXPECT_EQ(result.rc, ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(result.tracks_read, 100u);
  }
}

TEST(track_pieces, a_bad_sector_fails_its_own_track_and_is_read_twice_at_most) {
  for (const shape& s : kShapes) {
    // Sectors 62 and 63 lie on either side of the first track boundary, 2047 and 2048 on either
    // side of the first 1 MiB.
    for (std::uint64_t bad_sector : {0ull, 62ull, 63ull, 2047ull, 2048ull, 5000ull, 8191ull}) {
      SCOPED_TRACE(std::string(s.name) + ", bad sector " + std::to_string(bad_sector));
      fake_disk& disk = new_fake_disk(8 * 1024 * 1024, s.alignment, s.chunk, s.requests);
      const std::uint64_t unit = std::max<std::uint64_t>(s.alignment, 512);
      // Rounds down to the block that fails as a whole. With 4096-byte alignment, sector 63 (byte
      // 32256) gives a bad start of 28672, which is in track 0, while with 512 it stays in track
      // 1.
      const std::uint64_t bad_start = bad_sector * 512 / unit * unit;
      disk.bad.emplace_back(bad_start, bad_start + unit);
      const std::uint64_t tracks = disk.bytes.size() / kTrack;
      walk result = walk_tracks(disk, tracks, 1000, true);
      EXPECT_EQ(result.rc, ERROR_READ_FAULT);
      EXPECT_EQ(result.tracks_read, bad_start / kTrack);
      EXPECT_LE(disk.failing_reads, 2);
      EXPECT_EQ(disk.misaligned_requests, 0);
    }
  }
}

TEST(track_pieces, asking_again_at_a_failed_track_does_not_read_it_again) {
  fake_disk& disk = new_fake_disk(4 * 1024 * 1024, 1, 1024 * 1024, 0);
  disk.bad.emplace_back(10 * kTrack + 100, 10 * kTrack + 200);
  track_pieces pieces;
  init_track_pieces(&disk.reader, nullptr, &pieces);
  const unsigned char* bytes = nullptr;
  std::uint32_t count = 0;
  // The bad range is in track 10, so a request for 50 tracks succeeds with the 10 before it
  // instead of failing as a whole.
  ASSERT_EQ(view_track_piece(&pieces, 0, kTrack, 50, true, &bytes, &count), NO_ERROR);
  EXPECT_EQ(count, 10u);
  // Counted after the first request, which may already have met the bad range. The three requests
  // below use the same pieces object and must return the error without adding a failing read.
  const int failing = disk.failing_reads;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(view_track_piece(&pieces, 10 * kTrack, kTrack, 50, true, &bytes, &count),
              ERROR_READ_FAULT);
  EXPECT_EQ(disk.failing_reads, failing);
  release_track_pieces(&pieces);
}

}  // namespace
