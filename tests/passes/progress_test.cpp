#include "passes/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text_for(std::uint64_t tracks_done, std::uint32_t track_bytes, double elapsed) {
  progress_meter meter{true, 10, 19, 2, track_bytes, tracks_done, 0.0, -1.0};
  char text[160];
  format_progress(meter, 12, elapsed, text, sizeof text);
  return text;
}

TEST(format_progress, cylinder_percent_rate_and_time_left) {
  // 5 of 20 tracks in 2 s: 15 tracks to go take 6 s more.
  EXPECT_EQ(text_for(5, 600000, 2.0), "Cylinder 12 (10 --> 19)   25.0%  1.5 MB/s  0:06 left");
  EXPECT_EQ(text_for(0, 0, 0.0), "Cylinder 12 (10 --> 19)    0.0%  0.0 MB/s  --:-- left");
  // An hour and more is shown with hours.
  EXPECT_EQ(text_for(1, 512, 200.0), "Cylinder 12 (10 --> 19)    5.0%  0.0 MB/s  1:03:20 left");
}

}  // namespace
