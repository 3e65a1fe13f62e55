/*
 * Builds tracks of 512-byte sectors in memory, runs the signature scan over them and compares what
 * the human report prints to stderr. The helper fixes the position at cylinder 7, head 3 and first
 * block 1000, so the expected lines depend only on which sectors match. The caller owns the
 * tracker and can check its found flag afterwards.
 */
#include "search/signature_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/human_report.h"

namespace {

std::string scan(const std::vector<unsigned char>& track, match_tracker* tracker,
                 bool show_lba = false) {
  human_report_state human{};
  human.show_lba = show_lba;
  ::testing::internal::CaptureStderr();
  scan_track_for_signature(track.data(), static_cast<std::uint32_t>(track.size()), 7, 3, 1000,
                           tracker, sink_of(make_human_report(&human)));
  return ::testing::internal::GetCapturedStderr();
}

TEST(scan_track_for_signature, reports_sectors_ending_in_the_signature) {
  std::vector<unsigned char> track(4 * 512, 0);
  track[510] = 0x55;
  track[511] = 0xAA;
  // Index 3 is printed as sector 4, since sectors count from 1, but its block address is 1000 + 3.
  track[3 * 512 + 510] = 0x55;
  track[3 * 512 + 511] = 0xAA;
  // Reversed at the end of sector 2, and in the wrong place in sector 3.
  track[512 + 510] = 0xAA;
  track[512 + 511] = 0x55;
  track[2 * 512 + 100] = 0x55;
  track[2 * 512 + 101] = 0xAA;
  match_tracker tracker{};
  EXPECT_EQ(scan(track, &tracker),
            "Info: Found 0x55aa at c:h:s 7:3:1\n"
            "Info: Found 0x55aa at c:h:s 7:3:4\n");
  EXPECT_TRUE(tracker.found);
  // The sector's logical block address: the track's first, plus its index.
  EXPECT_EQ(scan(track, &tracker, true),
            "Info: Found 0x55aa at c:h:s 7:3:1 (LBA 1000)\n"
            "Info: Found 0x55aa at c:h:s 7:3:4 (LBA 1003)\n");
}

TEST(scan_track_for_signature, nothing_to_report) {
  match_tracker tracker{};
  EXPECT_EQ(scan({}, &tracker), "");
  // Each of these sectors ends in 0x55 0x55, so half the signature must not count.
  EXPECT_EQ(scan(std::vector<unsigned char>(3 * 512, 0x55), &tracker), "");
  EXPECT_FALSE(tracker.found);
}

}  // namespace
