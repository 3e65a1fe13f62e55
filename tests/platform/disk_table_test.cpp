/*
 * Checks how text naming disks becomes entries, how whole disks are listed from a directory, and
 * how a byte count becomes a cylinder, head and sector shape. An entry is a path with optional
 * settings after "@", and a colon separates entries in a table. The table tests cover choosing an
 * entry by number, then the settings of a single entry, accepted and refused. The geometry tests
 * first pin exact shapes, then check the rounding rule and the upper limit on large sizes.
 */
#include "platform/disk_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(disk_table, entries) {
  disk_table_entry entry;
  ASSERT_EQ(find_disk_table_entry("/dev/sdb:/srv/old.img@1024/16/63", 2, &entry), NO_ERROR);
  EXPECT_EQ(entry.path, "/srv/old.img");
  EXPECT_TRUE(entry.explicit_geometry);
  EXPECT_EQ(entry.geometry.cylinders, 1024);
  EXPECT_EQ(entry.geometry.heads, 16);
  EXPECT_EQ(entry.geometry.sectors_per_track, 63);

  // The same entry object is used again on purpose: the geometry left by the call above must be
  // cleared, not carried over.
  ASSERT_EQ(find_disk_table_entry("/dev/sdb:/srv/old.img@1024/16/63", 1, &entry), NO_ERROR);
  EXPECT_EQ(entry.path, "/dev/sdb");
  EXPECT_FALSE(entry.explicit_geometry);

  // Entries count from 1, so 3 is past the end of a two-entry table and 0 names nothing.
  EXPECT_EQ(find_disk_table_entry("/dev/sdb:/srv/old.img", 3, &entry), ERROR_INVALID_DRIVE);
  EXPECT_EQ(find_disk_table_entry("/dev/sdb", 0, &entry), ERROR_INVALID_DRIVE);
  // A broken entry elsewhere does not spoil the one asked for.
  EXPECT_EQ(find_disk_table_entry("a.img@x:b.img", 2, &entry), NO_ERROR);
}

// Names match in either case, and format and geometry may come in either order. Both vhd and vhdx
// give the vhdi format.
TEST(disk_table, a_format_named_after_the_path) {
  struct format_case {
    const char* text;
    image_format format;
    bool geometry;
  };
  for (const format_case& c :
       std::vector<format_case>{{"d.img@raw", image_format::raw, false},
                                {"d.qcow2@QCOW2", image_format::qcow, false},
                                {"d.E01@e01@10/16/63", image_format::ewf, true},
                                {"d.vhd@10/16/63@vhd", image_format::vhdi, true},
                                {"d.001@split", image_format::split_raw, false},
                                {"d.vmdk@vmdk", image_format::vmdk, false},
                                {"d.vhdx@Vhdx", image_format::vhdi, false}}) {
    SCOPED_TRACE(c.text);
    disk_table_entry entry;
    ASSERT_EQ(parse_disk_table_entry(c.text, &entry), NO_ERROR);
    EXPECT_EQ(entry.path, std::string(c.text).substr(0, std::string(c.text).find('@')));
    EXPECT_TRUE(entry.explicit_format);
    EXPECT_EQ(entry.format, c.format);
    EXPECT_EQ(entry.explicit_geometry, c.geometry);
    if (c.geometry) {
      EXPECT_EQ(entry.geometry.cylinders, 10);
    }
  }
  disk_table_entry entry;
  ASSERT_EQ(parse_disk_table_entry("d.img@1/2/3", &entry), NO_ERROR);
  EXPECT_FALSE(entry.explicit_format);
}

TEST(disk_table, malformed_entries_are_refused) {
  // 65536 does not fit a 16-bit cylinder count, a setting may be given only once, and "qcow" is
  // refused because the accepted word is "qcow2".
  for (const char* text : {"", "@1/2/3", "a.img@", "a.img@1/2", "a.img@1/2/3/4", "a.img@65536/1/1",
                           "a.img@1/-2/3", "a.img@1//3", "a.img@ 1/2/3", "a@b.img", "a.img@qcow",
                           "a.img@raw@raw", "a.img@1/2/3@4/5/6", "a.img@raw@", "@raw"}) {
    SCOPED_TRACE(text);
    disk_table_entry entry;
    EXPECT_EQ(parse_disk_table_entry(text, &entry), ERROR_BAD_FORMAT);
  }
}

TEST(disk_table, whole_disks_in_name_order) {
  temp_dir dir;
  for (const char* name : {"vda", "sdb", "sda", "loop0", "ram0", "zram0", "nvme0n1", "md0"}) {
    mkdir(dir.file(name).c_str(), 0755);
    // md0 stands for a virtual device without a device link.
    if (std::string(name) != "md0") mkdir((dir.file(name) + "/device").c_str(), 0755);
  }
  // loop0, ram0 and zram0 have a device entry too, so they must be left out by name.
  EXPECT_EQ(list_whole_disks(dir.path().c_str()),
            (std::vector<std::string>{"nvme0n1", "sda", "sdb", "vda"}));
}

TEST(derive_geometry, conventional_shapes) {
  struct shape_case {
    std::uint64_t bytes;
    std::uint16_t cylinders, heads;
  };
  const std::uint64_t mib = 1024 * 1024;
  // Sizes round up to whole sectors, then whole cylinders: 1 GiB is 2097152 sectors, and at 64 *
  // 63 = 4032 a cylinder that is 520.1, so 521.
  for (const shape_case& c : std::vector<shape_case>{
           {0, 0, 16},
           {1, 1, 16},
           {512, 1, 16},
           {1008 * 512 * 1024, 1024, 16},       // largest with 16 heads
           {1008 * 512 * 1024 + 512, 513, 32},  // one sector more
           {1024 * mib, 521, 64},               // 1 GiB: 2097152 sectors
           {8064ull * 512 * 1024, 1024, 128},   // largest with 128 heads
           {8192 * mib, 1045, 255},
       }) {
    SCOPED_TRACE(c.bytes);
    disk_geometry geometry;
    ASSERT_TRUE(derive_geometry(c.bytes, &geometry));
    EXPECT_EQ(geometry.sectors_per_track, 63);
    EXPECT_EQ(geometry.heads, c.heads);
    EXPECT_EQ(geometry.cylinders, c.cylinders);
  }
}

TEST(derive_geometry, covers_every_sector_and_no_more_than_one_cylinder_extra) {
  const std::uint64_t gb = 1000ull * 1000 * 1000;
  for (std::uint64_t bytes :
       {10 * gb, 500 * gb, 502 * gb + 12345, 503 * gb, 2000 * gb, 16000 * gb, 100000 * gb}) {
    SCOPED_TRACE(bytes);
    disk_geometry geometry;
    ASSERT_TRUE(derive_geometry(bytes, &geometry));
    const std::uint64_t sectors = (bytes + 511) / 512;
    const std::uint64_t per_cylinder =
        static_cast<std::uint64_t>(geometry.heads) * geometry.sectors_per_track;
    EXPECT_GE(geometry.cylinders * per_cylinder, sectors);
    // One cylinder fewer must fall short, which proves the count was rounded up by less than a
    // cylinder.
    EXPECT_LT((geometry.cylinders - 1u) * per_cylinder, sectors);
    EXPECT_GE(geometry.heads, 255);
  }
  disk_geometry geometry;
  // With 63 sectors a track and both other counts at 65535, one more sector cannot be covered.
  EXPECT_FALSE(derive_geometry(65535ull * 65535 * 63 * 512 + 512, &geometry));
  EXPECT_TRUE(derive_geometry(65535ull * 65535 * 63 * 512, &geometry));
}

}  // namespace
