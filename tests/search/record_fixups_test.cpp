// MFT records as NTFS writes them (each 512-byte stride ending in the
// update sequence number, the bytes it stands for in the record's header)
// get their own bytes back; anything else that reads "FILE" is left as it
// is.
#include "search/record_fixups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

constexpr std::size_t kArrayOffset = 0x30;
constexpr unsigned char kSequence[2] = {0x07, 0x00};

// A record of `strides` strides as its data should read: a pattern that
// differs at every stride end, under a header with its update sequence
// array.
bytes_t record_as_read(std::size_t strides) {
  bytes_t record(strides * 512);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 7 + 3);
  record[0] = 'F';
  record[1] = 'I';
  record[2] = 'L';
  record[3] = 'E';
  record[4] = kArrayOffset;
  record[5] = 0;
  record[6] = static_cast<unsigned char>(strides + 1);
  record[7] = 0;
  record[kArrayOffset] = kSequence[0];
  record[kArrayOffset + 1] = kSequence[1];
  for (std::size_t i = 1; i <= strides; ++i) {
    record[kArrayOffset + 2 * i] = record[i * 512 - 2];
    record[kArrayOffset + 2 * i + 1] = record[i * 512 - 1];
  }
  return record;
}

// The same record as it lies on the disk: every stride ends in the
// sequence number.
bytes_t record_as_written(const bytes_t& read) {
  bytes_t written = read;
  for (std::size_t end = 512; end <= written.size(); end += 512) {
    written[end - 2] = kSequence[0];
    written[end - 1] = kSequence[1];
  }
  return written;
}

TEST(record_fixups, whole_intact_records_get_their_own_bytes_back) {
  const bytes_t small = record_as_read(2), large = record_as_read(8);
  const bytes_t after(700, 0xCD);
  // A buffer that begins 212 bytes before a stride of the disk, with
  // records at the strides that follow.
  bytes_t on_disk(212, 0xEE);
  const bytes_t a = record_as_written(small), b = record_as_written(large);
  on_disk.insert(on_disk.end(), a.begin(), a.end());
  on_disk.insert(on_disk.end(), b.begin(), b.end());
  on_disk.insert(on_disk.end(), after.begin(), after.end());
  bytes_t expected(212, 0xEE);
  expected.insert(expected.end(), small.begin(), small.end());
  expected.insert(expected.end(), large.begin(), large.end());
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(restore_mft_records(on_disk.data(), on_disk.size(), 300 + 512 * 9), 2u);
  EXPECT_EQ(on_disk, expected);
}

TEST(record_fixups, what_is_not_a_whole_intact_record_is_left_as_it_is) {
  const bytes_t read = record_as_read(2);
  const bytes_t written = record_as_written(read);
  const struct {
    const char* what;
    std::size_t at_byte;  // where the record's bytes change
    unsigned char value;
    std::size_t length;       // of the buffer, from the record's start
    std::uint64_t disk_offset;
  } cases[] = {
      {"a stride that does not end in the sequence number (a torn write)", 1022, 0x08, 1024, 0},
      {"cut off by the buffer's end", 0, 'F', 1000, 0},
      {"not at a stride of the disk", 0, 'F', 1024, 100},
      {"an array past the first stride", 5, 0x02, 1024, 0},
      {"an array inside the header", 4, 0x10, 1024, 0},
      {"an array at an odd offset", 4, kArrayOffset + 1, 1024, 0},
      {"no stride in the array", 6, 1, 1024, 0},
      {"more strides than a record has", 6, 10, 1024, 0},
      {"another magic", 0, 'B', 1024, 0},
  };
  for (const auto& c : cases) {
    bytes_t on_disk = written;
    on_disk[c.at_byte] = c.value;
    const bytes_t unchanged = on_disk;
    EXPECT_EQ(restore_mft_records(on_disk.data(), c.length, c.disk_offset), 0u) << c.what;
    EXPECT_EQ(on_disk, unchanged) << c.what;
  }
  bytes_t intact = written;
  EXPECT_EQ(restore_mft_records(intact.data(), intact.size(), 0), 1u);
  EXPECT_EQ(intact, read);
}

}  // namespace
