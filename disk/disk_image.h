// The disk as The Sleuth Kit's library sees it: an image whose bytes are
// read through the walk's own reader, and the numbers people know its
// partitions by.  Shared by the walk that places offsets (file_systems.h)
// and the one that reads files (file_contents.h).
#ifndef PLATTERHUNT_DISK_DISK_IMAGE_H_
#define PLATTERHUNT_DISK_DISK_IMAGE_H_

#include <tsk/libtsk.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/return_codes.h"
#include "disk/tsk_library.h"

// The disk's bytes, as the walk reads them.
struct disk_bytes {
  void* context;
  APIRET (*read)(void* context, std::uint64_t offset, unsigned char* buffer, std::size_t length);
  std::uint64_t size;
};

// The library's image of `disk` (which must outlive it), or null: close
// it with the library's img_close.
TSK_IMG_INFO* open_disk_image(const tsk_library* tsk, const disk_bytes* disk);

// The disk an image of open_disk_image reads.
const disk_bytes* disk_of_image(const TSK_IMG_INFO* image);

// The number people know a partition by: for MBR the primary partitions by
// their slot, 1 to 4, the logical ones from 5 on; for GPT its entry, from 1;
// 0 for a table's own entries and unallocated space.
std::vector<int> partition_numbers(const tsk_library* tsk, const TSK_VS_INFO* vs);

#endif  // PLATTERHUNT_DISK_DISK_IMAGE_H_
