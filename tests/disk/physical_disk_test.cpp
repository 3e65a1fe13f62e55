/*
 * Exercises the physical disk layer on image files, from opening a disk to reading its tracks.
 * PLATTERHUNT_DISKS says which files stand for which disk numbers, and it is process-wide, so the
 * tests remove it again after use. A track read follows a fixed order: open the disk, query its
 * geometry, build the track layout, then read or view tracks. Most of the read tests check the
 * result through labels stored in the sectors, and the last tests cover refusals and the disk
 * list.
 */
#include "disk/physical_disk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/failure_note.h"
#include "support/test_support.h"

namespace {

// Opens disk 1 of a table that names only `entry`.
APIRET open_entry(const std::string& entry, physical_disk* disk) {
  // The variable is set just for the open. The reads that follow run without it, so an open disk
  // must not need to look it up again.
  setenv("PLATTERHUNT_DISKS", entry.c_str(), 1);
  APIRET rc = open_physical_disk("1:", disk);
  unsetenv("PLATTERHUNT_DISKS");
  return rc;
}

TEST(track_layout, lists_every_sector_of_the_track) {
  physical_disk disk;
  // The 0xEE filling makes a field that build_track_layout forgets stand out, above all those
  // expected to be 0.
  std::memset(&disk, 0xEE, sizeof disk);
  build_track_layout(&disk, 63);
  // The unary plus yields a temporary value, so EXPECT_EQ binds no reference to the field itself.
  EXPECT_EQ(+disk.layout.command, 0);
  EXPECT_EQ(+disk.layout.first_sector, 0);
  EXPECT_EQ(+disk.layout.sector_count, 63);
  for (int i = 0; i < 63; ++i) {
    // Sector numbers start at 1 although first_sector is 0: entry 0 names sector 1 and entry 62
    // names sector 63.
    EXPECT_EQ(+disk.layout.table[i].sector_number, i + 1);
    EXPECT_EQ(+disk.layout.table[i].sector_size, 512);
  }
}

// Every sector of the image carries its own c:h:s, so a read shows which
// sectors landed where.
image_builder labelled_image(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors) {
  image_builder image(cylinders, heads, sectors);
  for (std::uint32_t c = 0; c < cylinders; ++c)
    for (std::uint32_t h = 0; h < heads; ++h)
      for (std::uint32_t s = 1; s <= sectors; ++s)
        image.put(c, h, s, 0,
                  std::to_string(c) + ":" + std::to_string(h) + ":" + std::to_string(s));
  return image;
}

// Reads up to the first zero byte, so one must follow the label. The index counts from 0 and
// labels from 1: index 2 starts at byte 1024 and holds sector 3.
std::string label_at(const std::vector<unsigned char>& buffer, std::size_t sector) {
  return std::string(reinterpret_cast<const char*>(buffer.data() + sector * 512));
}

// Saves a labelled image of `cylinders` x `heads` x `sectors` in `dir`,
// opens it as disk 1 under the geometry `stated` ("C/H/S") and lays out its
// tracks of `sectors` sectors.
void open_labelled_disk(const temp_dir& dir, std::uint32_t cylinders, std::uint32_t heads,
                        std::uint32_t sectors, const std::string& stated, physical_disk* disk,
                        disk_geometry* geometry) {
  labelled_image(cylinders, heads, sectors).save(dir.file("disk.img"));
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_EQ(open_entry(dir.file("disk.img") + "@" + stated, disk), NO_ERROR);
  ASSERT_EQ(query_disk_geometry(disk, geometry), NO_ERROR);
  build_track_layout(disk, static_cast<std::uint16_t>(sectors));
}

TEST(read_track, fills_the_buffer_with_the_track_in_order) {
  temp_dir dir;
  physical_disk disk;
  disk_geometry geometry;
  ASSERT_NO_FATAL_FAILURE(open_labelled_disk(dir, 4, 3, 5, "4/3/5", &disk, &geometry));
  EXPECT_EQ(geometry.cylinders, 4);
  EXPECT_EQ(geometry.heads, 3);
  EXPECT_EQ(geometry.sectors_per_track, 5);
  std::vector<unsigned char> buffer(5 * 512);
  // The order jumps back and forth so that reading on from the last position cannot pass. Cylinder
  // 3, head 2 starts at sector (3 * 3 + 2) * 5 = 55, byte 28160.
  for (std::uint16_t c : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{1}}) {
    for (std::uint16_t h : {std::uint16_t{2}, std::uint16_t{0}}) {
      ASSERT_EQ(read_track(&disk, c, h, buffer.data(), 5 * 512), NO_ERROR);
      for (std::size_t s = 0; s < 5; ++s)
        EXPECT_EQ(label_at(buffer, s),
                  std::to_string(c) + ":" + std::to_string(h) + ":" + std::to_string(s + 1));
    }
  }
  // Outside the stated geometry there is no track.
  EXPECT_EQ(read_track(&disk, 4, 0, buffer.data(), 5 * 512), ERROR_SECTOR_NOT_FOUND);
  // Head 3 would work out to sector 15, which exists as cylinder 1, head 0, so the geometry has to
  // refuse it, not the end of the file.
  EXPECT_EQ(read_track(&disk, 0, 3, buffer.data(), 5 * 512), ERROR_SECTOR_NOT_FOUND);
}

TEST(read_track, sectors_past_the_end_of_a_derived_geometry_read_as_zeros) {
  temp_dir dir;
  // 70 sectors: one cylinder of 16 heads; track 1 holds sectors 64..70 and
  // then 56 sectors that the image does not have.
  std::vector<unsigned char> bytes(70 * 512, 'x');
  write_file(dir.file("disk.img"), bytes);
  physical_disk disk;
  // The entry has no "@C/H/S" part, so the geometry is derived from the image size.
  ASSERT_EQ(open_entry(dir.file("disk.img"), &disk), NO_ERROR);
  disk_geometry geometry;
  ASSERT_EQ(query_disk_geometry(&disk, &geometry), NO_ERROR);
  ASSERT_EQ(geometry.sectors_per_track, 63);
  build_track_layout(&disk, 63);
  // Starting from 0xEE proves that the read itself writes the zeros: 3584 bytes of 'x' are
  // followed by 28672 zero bytes.
  std::vector<unsigned char> buffer(63 * 512, 0xEE);
  ASSERT_EQ(read_track(&disk, 0, 1, buffer.data(), 63 * 512), NO_ERROR);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], i < 7 * 512 ? 'x' : 0) << "byte " << i;
}

TEST(read_track, a_track_missing_from_an_explicit_geometry_fails) {
  temp_dir dir;
  physical_disk disk;
  disk_geometry geometry;
  // The image has 2 cylinders but the entry states 3, so the geometry promises a track that the
  // file lacks.
  ASSERT_NO_FATAL_FAILURE(open_labelled_disk(dir, 2, 1, 4, "3/1/4", &disk, &geometry));
  std::vector<unsigned char> buffer(4 * 512);
  EXPECT_EQ(read_track(&disk, 1, 0, buffer.data(), 4 * 512), NO_ERROR);
  // Cylinder 2 would start at sector 8, just where the image ends. With a stated geometry this is
  // an error and not a track of zeros.
  EXPECT_EQ(read_track(&disk, 2, 0, buffer.data(), 4 * 512), ERROR_SECTOR_NOT_FOUND);
}

// Threads of this process right now.
std::size_t thread_count() {
  // Linux lists one directory entry here for each thread of the process.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// An image file is read ahead on a worker thread, which copies out of the
// page cache while the search works; a search with next to no work per byte
// reads on its own thread.  Either way every track is its own.
TEST(view_tracks, an_image_file_is_read_ahead_unless_the_search_is_light) {
  struct choice {
    bool light;
    std::size_t new_threads;
  };
  for (const choice& c : {choice{false, 1}, choice{true, 0}}) {
    SCOPED_TRACE(c.light ? "light search" : "ordinary search");
    temp_dir dir;
    physical_disk disk;
    disk_geometry geometry;
    ASSERT_NO_FATAL_FAILURE(open_labelled_disk(dir, 6, 2, 5, "6/2/5", &disk, &geometry));
    if (c.light) {
      // The hint is given after the open and before the first view, the point by which a worker
      // would be needed.
      ASSERT_EQ(expect_light_disk_search(&disk), NO_ERROR);
    }
    // Taken after the open, so the worker counts as new only if it starts with the views. Threads
    // that already run cancel out.
    const std::size_t before = thread_count();
    for (std::uint16_t c_at = 0; c_at < 6; ++c_at) {
      for (std::uint16_t h = 0; h < 2; ++h) {
        track_view view{};
        ASSERT_EQ(view_tracks(&disk, c_at, h, 1, &view), NO_ERROR);
        const std::vector<unsigned char> track(view.bytes, view.bytes + 5 * 512);
        for (std::size_t s = 0; s < 5; ++s)
          EXPECT_EQ(label_at(track, s),
                    std::to_string(c_at) + ":" + std::to_string(h) + ":" + std::to_string(s + 1));
      }
    }
    // Compared while the disk is still open, before closing it can affect the count.
    EXPECT_EQ(thread_count() - before, c.new_threads);
    close_physical_disk(&disk);
  }
}

TEST(open_physical_disk, refusals) {
  temp_dir dir;
  write_file(dir.file("disk.img"), std::vector<unsigned char>(512));
  physical_disk disk;
  setenv("PLATTERHUNT_DISKS", dir.file("disk.img").c_str(), 1);
  // With one disk named, 2 is a valid number without a disk, while 0 is no valid number at all
  // because disks count from 1. The two get different errors.
  EXPECT_EQ(open_physical_disk("2:", &disk), ERROR_INVALID_DRIVE);
  EXPECT_STREQ(noted_failure(), "There is no disk 2: PLATTERHUNT_DISKS names 1 disk");
  EXPECT_EQ(open_physical_disk("0:", &disk), ERROR_INVALID_PARAMETER);
  // An empty designator, padded to the same three bytes as "1:" with its terminator.
  EXPECT_EQ(open_physical_disk("\0\0", &disk), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(open_physical_disk("1:", &disk), NO_ERROR);
  unsetenv("PLATTERHUNT_DISKS");
  // The path exists but is a character device, neither an image file nor a disk.
  EXPECT_EQ(open_entry("/dev/null", &disk), ERROR_INVALID_DRIVE);
}

TEST(physical_disk_services, count_and_describe_the_disks) {
  temp_dir dir;
  write_file(dir.file("disk.img"), std::vector<unsigned char>(3 * 512 + 7));
  // Colons separate the entries. Counting goes by names, so the two without a file still make the
  // total 3, and a missing file shows only when its disk is opened.
  setenv("PLATTERHUNT_DISKS", (dir.file("disk.img") + ":" + dir.file("missing.img") + ":x").c_str(),
         1);
  std::uint16_t count = 0;
  EXPECT_EQ(count_physical_disks(&count), NO_ERROR);
  EXPECT_EQ(count, 3);
  physical_disk disk;
  ASSERT_EQ(open_physical_disk("1:", &disk), NO_ERROR);
  EXPECT_STREQ(noted_failure(), "");
  physical_disk_identity identity{};
  ASSERT_EQ(describe_disk(&disk, &identity), NO_ERROR);
  EXPECT_EQ(std::string(identity.path), dir.file("disk.img"));
  EXPECT_EQ(std::string(identity.kind), "raw image");
  // The size is the exact 1543 bytes, not rounded to whole sectors.
  EXPECT_EQ(identity.size_bytes, 3u * 512 + 7);
  EXPECT_EQ(identity.sector_bytes, 512u);
  EXPECT_EQ(open_physical_disk("2:", &disk), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(std::string(noted_failure()), dir.file("missing.img") + ": No such file or directory");
  // An empty list is a valid answer of 0 disks, not an error.
  setenv("PLATTERHUNT_DISKS", "", 1);
  EXPECT_EQ(count_physical_disks(&count), NO_ERROR);
  EXPECT_EQ(count, 0);
  unsetenv("PLATTERHUNT_DISKS");
}

TEST(physical_disk_services, refuse_bad_requests) {
  std::uint32_t length = 0;
  char designator[] = "1:";
  std::uint16_t handle = 0;
  EXPECT_EQ(DosPhysicalDisk(3, &handle, 2, designator, 3), ERROR_INVALID_FUNCTION);
  // No open here returned handle 60000. The buffers are null and the lengths 0, so the handle must
  // be what is reported first.
  EXPECT_EQ(DosDevIOCtl(60000, IOCTL_PHYSICALDISK, PDSK_READPHYSTRACK, nullptr, 0, &length, nullptr,
                        0, &length),
            ERROR_INVALID_HANDLE);
}

}  // namespace
