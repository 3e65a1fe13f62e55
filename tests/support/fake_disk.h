// A disk in memory behind the narrow reader interface: it checks that every
// request follows the reader's alignment, fails chosen byte ranges, and
// counts its reads, for the tests of what sits above the readers.
#ifndef PLATTERHUNT_TESTS_SUPPORT_FAKE_DISK_H_
#define PLATTERHUNT_TESTS_SUPPORT_FAKE_DISK_H_

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "readers/disk_reader.h"

struct fake_disk {
  std::vector<unsigned char> bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;  // [start, end)
  bool bad_only_once = false;  // a failure that goes away when read again
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;  // every request
  int failing_reads = 0;
  int misaligned_requests = 0;
  disk_reader reader{};

  fake_disk(std::size_t size, std::uint32_t alignment, std::size_t chunk, int requests) {
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    reader =
        disk_reader{size, alignment, chunk, requests, read, this, "fake disk", 512, "", "raw", nullptr,
                    false};
  }

  static APIRET read(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                     std::size_t length) {
    fake_disk* disk = static_cast<fake_disk*>(reader->state);
    std::lock_guard<std::mutex> lock(disk->mutex);
    disk->reads.emplace_back(offset, length);
    if (offset % reader->alignment != 0 || length % reader->alignment != 0 ||
        (reader->alignment > 1 &&
         reinterpret_cast<std::uintptr_t>(buffer) % kReadBufferAlignment != 0) ||
        offset + length > disk->bytes.size())
      disk->misaligned_requests += 1;
    for (auto& range : disk->bad) {
      if (offset < range.second && range.first < offset + length) {
        disk->failing_reads += 1;
        if (disk->bad_only_once) range = {0, 0};
        return ERROR_READ_FAULT;
      }
    }
    std::copy_n(disk->bytes.begin() + static_cast<long>(offset), length, buffer);
    return NO_ERROR;
  }

  std::vector<unsigned char> expected(std::uint64_t offset, std::size_t length) const {
    std::vector<unsigned char> out(length, 0);
    for (std::size_t i = 0; i < length && offset + i < bytes.size(); ++i)
      out[i] = bytes[offset + i];
    return out;
  }
};

// Read-ahead threads outlive a test and may still be reading from its disk,
// so fake disks are never freed (they stay reachable, for the leak checker).
fake_disk& new_fake_disk(std::size_t size, std::uint32_t alignment, std::size_t chunk,
                         int requests);

#endif  // PLATTERHUNT_TESTS_SUPPORT_FAKE_DISK_H_
