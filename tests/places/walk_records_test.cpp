// The records the walk of the file systems sends: every place, offset,
// warning and progress record reads back as written, whatever bytes its
// text holds, and a line that is not whole, not a record or whose numbers
// do not read is refused.
#include "places/walk_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string without_newline(std::string record) {
  EXPECT_EQ(record.back(), '\n');
  record.pop_back();
  // One line: nothing inside it ends it.
  EXPECT_EQ(record.find('\n'), std::string::npos);
  return record;
}

TEST(walk_records, every_record_reads_back_as_written) {
  const find_place place{place_kind::file_slack, 5, "ext4", "/a\tb\nc\\d\x1b[31m\xff", true,
                         "inode", 1234567890123ull};
  walk_record read{};
  ASSERT_TRUE(read_walk_record(without_newline(place_record(place)), &read));
  EXPECT_EQ(read.type, walk_record::kind::place);
  EXPECT_EQ(read.place.kind, place.kind);
  EXPECT_EQ(read.place.partition, 5);
  EXPECT_EQ(read.place.file_system, "ext4");
  EXPECT_EQ(read.place.path, place.path);
  EXPECT_TRUE(read.place.deleted);
  EXPECT_EQ(read.place.entry_label, "inode");
  EXPECT_EQ(read.place.entry, 1234567890123ull);

  ASSERT_TRUE(read_walk_record(without_newline(offset_record(4294967294u)), &read));
  EXPECT_EQ(read.type, walk_record::kind::offset);
  EXPECT_EQ(read.index, 4294967294u);

  const disk_area area{2, 1048576, 18446744073709551615ull, "ntfs", "NTFS\t(0x07)\n"};
  ASSERT_TRUE(read_walk_record(without_newline(area_record(area)), &read));
  EXPECT_EQ(read.type, walk_record::kind::area);
  EXPECT_EQ(read.area.partition, 2);
  EXPECT_EQ(read.area.start, 1048576u);
  EXPECT_EQ(read.area.end, area.end);
  EXPECT_EQ(read.area.file_system, "ntfs");
  EXPECT_EQ(read.area.description, area.description);

  ASSERT_TRUE(read_walk_record(without_newline(warning_record("can't\twalk\\\n")), &read));
  EXPECT_EQ(read.type, walk_record::kind::warning);
  EXPECT_EQ(read.text, "can't\twalk\\\n");

  ASSERT_TRUE(read_walk_record(without_newline(progress_record(256, "ntfs")), &read));
  EXPECT_EQ(read.type, walk_record::kind::progress);
  EXPECT_EQ(read.files, 256u);
  EXPECT_EQ(read.text, "ntfs");

  ASSERT_TRUE(read_walk_record(without_newline(end_record()), &read));
  EXPECT_EQ(read.type, walk_record::kind::end);
  ASSERT_TRUE(read_walk_record(without_newline(alive_record()), &read));
  EXPECT_EQ(read.type, walk_record::kind::alive);
}

TEST(walk_records, what_is_not_a_whole_record_is_refused) {
  const char* refused[] = {
      "",
      "X\t1",
      "P\t0\t1\t0\t5\text4\tinode",                   // a field short
      "P\t0\t1\t0\t5\text4\tinode\t/a\textra",        // a field too many
      "P\t9\t1\t0\t5\text4\tinode\t/a",               // no such kind
      "P\t-1\t1\t0\t5\text4\tinode\t/a",              // not a number
      "P\t0\t1\t2\t5\text4\tinode\t/a",               // deleted is 0 or 1
      "P\t0\t99999999999\t0\t5\text4\tinode\t/a",     // partition out of range
      "P\t0\t1\t0\t99999999999999999999\tx\ty\t/a",   // entry beyond 64 bits
      "O\t4294967295",                                 // beyond any place
      "O\t12x",
      "O\t",
      "S\tmany\text4",
      "A\t1\t2048\t1024\text4\tLinux",               // ends before it starts
      "A\t1\t2048\t4096\text4",                       // a field short
      "A\t1\t-5\t4096\text4\tLinux",
      "E\tmore",
      "..",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    walk_record read{};
    EXPECT_FALSE(read_walk_record(line, &read));
  }
}

}  // namespace
