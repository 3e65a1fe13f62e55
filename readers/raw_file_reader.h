// A disk-image file that holds the disk byte for byte, read through the page
// cache: a cached image is read at memory speed.
#ifndef PLATTERHUNT_READERS_RAW_FILE_READER_H_
#define PLATTERHUNT_READERS_RAW_FILE_READER_H_

#include <cstddef>
#include <cstdint>

#include "readers/disk_reader.h"

// Takes over the open descriptor `fd` of a regular file of `size` bytes.
APIRET open_raw_file_reader(int fd, std::uint64_t size, disk_reader* reader);

// Read-ahead requests at a time for files read through the page cache (a
// raw or a split raw image): one.  A worker copies the next megabyte out of
// the page cache while the search scans the last one, in the read-ahead's
// ring where the search reads it; the kernel's own read-ahead keeps an
// uncached file streaming under both.  Not for the lightest searches (the
// boot signature, one plain string): their scan is cheaper than the
// hand-over, and a copy made on another core can cost twice the CPU.
constexpr int kPageCacheReadAheadRequests = 1;

#endif  // PLATTERHUNT_READERS_RAW_FILE_READER_H_
