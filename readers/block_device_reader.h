// A block device, read around the page cache (O_DIRECT) in whole logical
// sectors, so that a bad sector fails only the requests that cover it and a
// scan of a whole disk does not push everything else out of the cache.
// Where the device refuses direct reads, it is read through the cache.
#ifndef PLATTERHUNT_READERS_BLOCK_DEVICE_READER_H_
#define PLATTERHUNT_READERS_BLOCK_DEVICE_READER_H_

#include <sys/stat.h>

#include "readers/disk_reader.h"

// Takes over `fd`, a descriptor of the block device at `path` whose status
// is `info`; a second descriptor for direct reads is opened from `path` now,
// so that nothing needs opening later.
APIRET open_block_device_reader(const char* path, int fd, const struct stat& info,
                                disk_reader* reader);

#endif  // PLATTERHUNT_READERS_BLOCK_DEVICE_READER_H_
