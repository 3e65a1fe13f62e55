// A disk-image file that holds the disk byte for byte, read through the page
// cache: a cached image is read at memory speed.
#ifndef PLATTERHUNT_PLATFORM_RAW_FILE_READER_H_
#define PLATTERHUNT_PLATFORM_RAW_FILE_READER_H_

#include <cstddef>
#include <cstdint>

#include "platform/disk_reader.h"

// Takes over the open descriptor `fd` of a regular file of `size` bytes.
APIRET open_raw_file_reader(int fd, std::uint64_t size, disk_reader* reader);

// Read-ahead requests at a time for files read through the page cache (a
// raw or a split raw image).  One: a second worker copying out of the page
// cache beside the first only adds traffic between the cores; the kernel's
// own read-ahead keeps an uncached file streaming.
constexpr int kPageCacheReadAheadRequests = 1;

// pread until all `length` bytes are in.  A file that ends early gives
// ERROR_SECTOR_NOT_FOUND.
APIRET pread_exactly(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length);

#endif  // PLATTERHUNT_PLATFORM_RAW_FILE_READER_H_
