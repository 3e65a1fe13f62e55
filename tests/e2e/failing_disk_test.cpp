// Disks with unreadable sectors, and disks that go away, through the real
// binary: the run stops at the first track that holds a bad sector, never
// earlier, with every find before it reported, and a bad place is read only
// a few times.  The disk is the fault-injecting FUSE disk, searched as an
// image file and as a loop device with 512- and 4096-byte sectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

// 9 cylinders of 16 heads and 63 sectors: the geometry a disk of this size
// is given, and a whole number of 4096-byte sectors.
constexpr std::uint32_t kCylinders = 9;
constexpr std::uint32_t kHeads = 16;
constexpr std::uint32_t kSectors = 63;
constexpr std::uint32_t kTracks = kCylinders * kHeads;

std::string chs_of_track(std::uint32_t track, std::uint32_t sector) {
  return std::to_string(track / kHeads) + ":" + std::to_string(track % kHeads) + ":" +
         std::to_string(sector);
}

// What a search of the disk at `path` prints before its finds.
std::string header(const std::string& path, const std::string& kind = "raw image",
                   unsigned sector_bytes = 512) {
  return "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n"
         "Info: Disk 1: cylinders 9, heads 16, sectors/track 63\n" +
         disk_line(1, path, kind, std::uint64_t{kTracks} * kSectors * 512, sector_bytes) +
         "Info: Reading tracks of 32256 bytes from disk 1, cylinder 0 --> 8\n";
}

// A disk with "needle" in the first sector of every track and in each of
// `extra` (sector numbers from 0), and what a search for it reports up to
// (not including) `failing_track`.
struct needle_disk {
  image_builder image{kCylinders, kHeads, kSectors};
  std::vector<std::uint64_t> needles;  // LBAs, ascending

  explicit needle_disk(const std::vector<std::uint64_t>& extra) {
    image.fill_varied(7);
    for (std::uint64_t track = 0; track < kTracks; ++track) needles.push_back(track * kSectors);
    needles.insert(needles.end(), extra.begin(), extra.end());
    std::sort(needles.begin(), needles.end());
    needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
    for (std::uint64_t lba : needles) {
      const std::uint32_t track = static_cast<std::uint32_t>(lba / kSectors);
      image.put(track / kHeads, track % kHeads, static_cast<std::uint32_t>(lba % kSectors) + 1, 100,
                "needle");
    }
  }

  std::string finds_before(std::uint32_t failing_track) const {
    std::string text;
    for (std::uint64_t lba : needles) {
      const std::uint32_t track = static_cast<std::uint32_t>(lba / kSectors);
      if (track >= failing_track) break;
      text += "Info: Found \"needle\" at c:h:s " +
              chs_of_track(track, static_cast<std::uint32_t>(lba % kSectors) + 1) + " 1 time\n";
    }
    return text;
  }
};

std::string io_error_at(std::uint32_t track) {
  return "Error: 31Kb I/O at c:h:s " + chs_of_track(track, 1) + " failed rc = 0x001e\n";
}

run_result search(const std::string& disk, const std::string& cwd) {
  run_request request;
  request.args = {"/STRING:needle"};
  request.disks = disk;
  request.cwd = cwd;
  return run_platterhunt(request);
}

struct bad_sector_case {
  const char* name;
  std::uint64_t bad_lba;
};

TEST(failing_disk, stops_at_the_first_track_that_holds_a_bad_sector) {
  const std::vector<bad_sector_case> cases = {
      {"first sector of a track", 40 * kSectors},
      {"middle sector of a track", 57 * kSectors + 30},
      {"last sector of a track", 70 * kSectors + 62},
      // LBAs 5728..5735 share one 4 KiB page; track 91 starts at 5733.
      {"its 4 KiB page straddles two tracks", 91 * kSectors + 1},
  };
  for (const bad_sector_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // A find in the sector just before the bad one, and one after it in the
    // same track, which must not be reported.
    needle_disk disk({c.bad_lba - 1, c.bad_lba + 1});
    disk.image.save(dir.file("disk.img"));
    faulty_disk_options options;
    options.bad = {{c.bad_lba * 512, 512}};
    faulty_disk_mount mount(dir, dir.file("disk.img"), options);
    if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();

    struct way {
      const char* name;
      std::string path;
      std::uint32_t failing_track;
      std::string kind;
      unsigned sector_bytes;
    };
    std::vector<way> ways = {{"image file", mount.disk_path(),
                              static_cast<std::uint32_t>(c.bad_lba / kSectors), "raw image", 512}};
    loop_device loop512(mount.disk_path(), 512);
    loop_device loop4096(mount.disk_path(), 4096);
    if (!loop512.refused().empty() || !loop4096.refused().empty())
      GTEST_SKIP() << loop512.refused() << loop4096.refused();
    ways.push_back({"512-byte sectors", loop512.path(),
                    static_cast<std::uint32_t>(c.bad_lba / kSectors), "block device", 512});
    // A bad 4096-byte sector fails the first track that overlaps it.
    ways.push_back({"4096-byte sectors", loop4096.path(),
                    static_cast<std::uint32_t>(c.bad_lba / 8 * 8 / kSectors), "block device",
                    4096});
    for (const way& w : ways) {
      SCOPED_TRACE(w.name);
      const long failing_before = mount.failing_reads();
      const run_result result = search(w.path, dir.path());
      EXPECT_EQ(result.err, header(w.path, w.kind, w.sector_bytes) +
                                disk.finds_before(w.failing_track) + io_error_at(w.failing_track));
      EXPECT_EQ(result.status, 255);
      EXPECT_EQ(result.out, "");
      // The read-ahead's request over the bad place, then the track's own
      // read (an image file may be asked once more for the rest of a short
      // read): never a read per track.
      const long failing = mount.failing_reads() - failing_before;
      EXPECT_GE(failing, 1);
      EXPECT_LE(failing, 3);
    }
  }
}

TEST(failing_disk, reads_every_track_of_a_sound_device_with_4096_byte_sectors) {
  temp_dir dir;
  needle_disk disk({5, 5734, 9071});
  disk.image.save(dir.file("disk.img"));
  loop_device loop512(dir.file("disk.img"), 512);
  loop_device loop4096(dir.file("disk.img"), 4096);
  if (!loop512.refused().empty() || !loop4096.refused().empty())
    GTEST_SKIP() << loop512.refused() << loop4096.refused();
  const run_result image = search(dir.file("disk.img"), dir.path());
  EXPECT_EQ(image.err, header(dir.file("disk.img")) + disk.finds_before(kTracks));
  EXPECT_EQ(image.status, 0);
  for (const auto& [device, sector_bytes] :
       {std::pair{loop512.path(), 512u}, std::pair{loop4096.path(), 4096u}}) {
    SCOPED_TRACE(device);
    const run_result result = search(device, dir.path());
    EXPECT_EQ(result.err,
              header(device, "block device", sector_bytes) + disk.finds_before(kTracks));
    EXPECT_EQ(result.status, 0);
  }
}

// The decoders read a little of the disk before a container (where the
// start of a file system record around it would lie): a bad sector there,
// outside the range searched, does not keep the container unread.
TEST(failing_disk, a_bad_sector_just_before_a_container_leaves_it_decodable) {
  temp_dir dir;
  image_builder image{kCylinders, kHeads, kSectors};
  image.fill_varied(7);
  const std::vector<unsigned char> member = deflated("a line with the gzipneedle in it\n", 31);
  const std::size_t at = image.offset(1, 0, 1);  // LBA 1008, the first of cylinder 1
  std::copy(member.begin(), member.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  image.save(dir.file("disk.img"));
  faulty_disk_options options;
  options.bad = {{(at / 512 - 3) * 512, 512}};
  faulty_disk_mount mount(dir, dir.file("disk.img"), options);
  if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
  run_request request;
  request.args = {"/STRING:gzipneedle", "/DECODE", "/STARTCYL:1"};
  request.disks = mount.disk_path();
  request.cwd = dir.path();
  const run_result result = run_platterhunt(request);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("Info: Found \"gzipneedle\" in gzip member at c:h:s 1:0:1 1 time\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("gzip members: 1 decoded, 0 damaged"), std::string::npos) << result.err;
}

TEST(failing_disk, a_disk_that_goes_away_ends_the_run_with_an_io_error) {
  for (const bool through_loop : {false, true}) {
    SCOPED_TRACE(through_loop ? "loop device" : "image file");
    temp_dir dir;
    needle_disk disk({});
    disk.image.save(dir.file("disk.img"));
    faulty_disk_options options;
    // Every read takes 200 ms: the disk goes away long before the end.
    options.delay_us = 200000;
    faulty_disk_mount mount(dir, dir.file("disk.img"), options);
    if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
    std::string path = mount.disk_path();
    std::unique_ptr<loop_device> loop;
    if (through_loop) {
      loop = std::make_unique<loop_device>(mount.disk_path(), 512);
      if (!loop->refused().empty()) GTEST_SKIP() << loop->refused();
      path = loop->path();
    }
    run_request request;
    request.args = {"/STRING:needle"};
    request.disks = path;
    request.cwd = dir.path();
    running_program program = start_platterhunt(request);
    ASSERT_TRUE(wait_for_output(&program, "Info: Found", 20));
    mount.kill_server();
    const run_result result = finish_platterhunt(&program);
    EXPECT_EQ(result.status, 255);
    // Whatever track it reached, the report up to it is whole.
    const std::size_t error_at = result.err.rfind("Error: 31Kb I/O at c:h:s ");
    ASSERT_NE(error_at, std::string::npos) << result.err;
    unsigned cylinder = 0, head = 0;
    ASSERT_EQ(std::sscanf(result.err.c_str() + error_at, "Error: 31Kb I/O at c:h:s %u:%u:1",
                          &cylinder, &head),
              2);
    const std::uint32_t failing_track = cylinder * kHeads + head;
    EXPECT_LT(failing_track, kTracks);
    EXPECT_EQ(result.err.substr(0, error_at),
              header(path, through_loop ? "block device" : "raw image") +
                  disk.finds_before(failing_track));
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find('\n', error_at), result.err.size() - 1);
  }
}

}  // namespace
