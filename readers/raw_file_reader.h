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
// raw or a split raw image): none.  The search reads many tracks at once
// straight from the page cache into the memory it scans, and the kernel's
// own read-ahead keeps an uncached file streaming; a worker thread would
// only add a second copy of every byte.
constexpr int kPageCacheReadAheadRequests = 0;

#endif  // PLATTERHUNT_READERS_RAW_FILE_READER_H_
