// A disk-image file that holds the disk byte for byte, read through the page
// cache: a cached image is read at memory speed.
#ifndef PLATTERHUNT_PLATFORM_RAW_FILE_READER_H_
#define PLATTERHUNT_PLATFORM_RAW_FILE_READER_H_

#include <cstddef>
#include <cstdint>

#include "platform/disk_reader.h"

// Takes over the open descriptor `fd` of a regular file.
APIRET open_raw_file_reader(int fd, disk_reader* reader);

// Fills in a reader of files read through the page cache (a raw or split
// raw image): any offset and length, and how they are read ahead.
void set_page_cache_reader(disk_reader* reader, std::uint64_t size,
                           APIRET (*read_at)(const disk_reader*, std::uint64_t, unsigned char*,
                                             std::size_t),
                           void* state);

// pread until all `length` bytes are in.  A file that ends early gives
// ERROR_SECTOR_NOT_FOUND.
APIRET pread_exactly(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length);

#endif  // PLATTERHUNT_PLATFORM_RAW_FILE_READER_H_
