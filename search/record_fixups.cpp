#include "search/record_fixups.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

constexpr std::size_t kStrideBytes = 512;
constexpr unsigned char kRecordMagic[4] = {'F', 'I', 'L', 'E'};
// A record's fixed header ends at 0x28 at the least (NTFS 1.2); its
// update sequence array follows within the first stride.
constexpr std::size_t kMinArrayOffset = 0x28;

// Restores the record at `record` when it is one and its header and
// sequence hold up: the array lies within the first stride and every
// stride ends in the sequence number.  `available`: the bytes from
// `record` to the buffer's end.  Returns the record's length, or 0 when it
// left the bytes as they are.
std::size_t restore_record(unsigned char* record, std::size_t available) {
  if (std::memcmp(record, kRecordMagic, sizeof kRecordMagic) != 0) return 0;
  const std::size_t array_offset = little_endian(record + 4, 2);
  const std::size_t entries = little_endian(record + 6, 2);  // the number, then one per stride
  if (entries < 2 || (entries - 1) * kStrideBytes > kMaxMftRecordBytes) return 0;
  if (array_offset < kMinArrayOffset || array_offset % 2 != 0 ||
      array_offset + 2 * entries > kStrideBytes)
    return 0;
  const std::size_t record_bytes = (entries - 1) * kStrideBytes;
  if (record_bytes > available) return 0;
  const unsigned char* array = record + array_offset;
  for (std::size_t i = 1; i < entries; ++i) {
    const unsigned char* stride_end = record + i * kStrideBytes - 2;
    if (stride_end[0] != array[0] || stride_end[1] != array[1]) return 0;
  }
  for (std::size_t i = 1; i < entries; ++i) {
    unsigned char* stride_end = record + i * kStrideBytes - 2;
    stride_end[0] = array[2 * i];
    stride_end[1] = array[2 * i + 1];
  }
  return record_bytes;
}

}  // namespace

std::size_t restore_mft_records(unsigned char* bytes, std::size_t length,
                                std::uint64_t disk_offset) {
  std::size_t restored = 0;
  const std::size_t into_stride = static_cast<std::size_t>(disk_offset % kStrideBytes);
  std::size_t at = into_stride == 0 ? 0 : kStrideBytes - into_stride;
  while (at + kStrideBytes <= length) {
    const std::size_t record_bytes = restore_record(bytes + at, length - at);
    restored += record_bytes > 0 ? 1 : 0;
    at += record_bytes > 0 ? record_bytes : kStrideBytes;
  }
  return restored;
}
