#include "search/record_fixups.h"

#include "base/byte_order.h"

namespace {

constexpr std::size_t kStrideBytes = 512;
constexpr unsigned char kRecordMagic[4] = {'F', 'I', 'L', 'E'};
// A record's fixed header ends at 0x28 at the least (NTFS 1.2); its
// update sequence array follows within the first stride.
constexpr std::size_t kMinArrayOffset = 0x28;

bool is_record_magic(const unsigned char* at) {
  for (int i = 0; i < 4; ++i)
    if (at[i] != kRecordMagic[i]) return false;
  return true;
}

// Restores the record at `record` when its header and sequence hold up:
// the array lies within the first stride and every stride ends in the
// sequence number.  `available`: the bytes from `record` to the buffer's
// end.
bool restore_record(unsigned char* record, std::size_t available) {
  const std::size_t array_offset = little_endian(record + 4, 2);
  const std::size_t entries = little_endian(record + 6, 2);  // the number, then one per stride
  if (entries < 2 || (entries - 1) * kStrideBytes > kMaxMftRecordBytes) return false;
  if (array_offset < kMinArrayOffset || array_offset % 2 != 0 ||
      array_offset + 2 * entries > kStrideBytes)
    return false;
  const std::size_t record_bytes = (entries - 1) * kStrideBytes;
  if (record_bytes > available) return false;
  const unsigned char* array = record + array_offset;
  for (std::size_t i = 1; i < entries; ++i) {
    const unsigned char* stride_end = record + i * kStrideBytes - 2;
    if (stride_end[0] != array[0] || stride_end[1] != array[1]) return false;
  }
  for (std::size_t i = 1; i < entries; ++i) {
    unsigned char* stride_end = record + i * kStrideBytes - 2;
    stride_end[0] = array[2 * i];
    stride_end[1] = array[2 * i + 1];
  }
  return true;
}

}  // namespace

std::size_t restore_mft_records(unsigned char* bytes, std::size_t length,
                                std::uint64_t disk_offset) {
  std::size_t restored = 0;
  const std::size_t into_stride = static_cast<std::size_t>(disk_offset % kStrideBytes);
  std::size_t at = into_stride == 0 ? 0 : kStrideBytes - into_stride;
  while (at + kStrideBytes <= length) {
    if (is_record_magic(bytes + at) && restore_record(bytes + at, length - at)) {
      restored += 1;
      at += (little_endian(bytes + at + 6, 2) - 1) * kStrideBytes;
    } else {
      at += kStrideBytes;
    }
  }
  return restored;
}
