#include "disk/disk_image.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The library's image of the disk: its own record first, then ours.
struct external_image {
  TSK_IMG_INFO info;
  const disk_bytes* disk;
};

ssize_t read_image(TSK_IMG_INFO* info, TSK_OFF_T offset, char* buffer, std::size_t length) {
  const external_image* image = reinterpret_cast<external_image*>(info);
  const std::uint64_t size = image->disk->size;
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= size) return 0;
  length = static_cast<std::size_t>(
      std::min<std::uint64_t>(length, size - static_cast<std::uint64_t>(offset)));
  const APIRET rc = image->disk->read(image->disk->context, static_cast<std::uint64_t>(offset),
                                      reinterpret_cast<unsigned char*>(buffer), length);
  return rc == NO_ERROR ? static_cast<ssize_t>(length) : -1;
}

void close_image(TSK_IMG_INFO* info) { std::free(info); }

void describe_image(TSK_IMG_INFO*, FILE*) {}

}  // namespace

TSK_IMG_INFO* open_disk_image(const tsk_library* tsk, const disk_bytes* disk) {
  external_image* state = static_cast<external_image*>(std::calloc(1, sizeof(external_image)));
  if (state == nullptr) return nullptr;
  state->disk = disk;
  TSK_IMG_INFO* image = tsk->img_open_external(state, static_cast<TSK_OFF_T>(disk->size), 512,
                                               read_image, close_image, describe_image);
  if (image == nullptr) std::free(state);
  return image;
}

const disk_bytes* disk_of_image(const TSK_IMG_INFO* image) {
  return reinterpret_cast<const external_image*>(image)->disk;
}

std::vector<int> partition_numbers(const tsk_library* tsk, const TSK_VS_INFO* vs) {
  std::vector<int> numbers(vs->part_count, 0);
  int logical = 5;
  for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk->vs_part_get(vs, i);
    if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0 ||
        (part->flags & TSK_VS_PART_FLAG_META) != 0)
      continue;
    if (vs->vstype == TSK_VS_TYPE_DOS && part->table_num > 0)
      numbers[i] = logical++;
    else
      numbers[i] = part->slot_num + 1;
  }
  return numbers;
}
