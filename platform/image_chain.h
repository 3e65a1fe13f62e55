// What the readers of image formats share: the chain of a differencing
// image (the image, then the file it names for what it does not hold, and so
// on, every file opened at once), reading a range in full through a library,
// and how such a reader is read ahead.
#ifndef PLATTERHUNT_PLATFORM_IMAGE_CHAIN_H_
#define PLATTERHUNT_PLATFORM_IMAGE_CHAIN_H_

#include <string>
#include <vector>

#include "platform/disk_reader.h"
#include "platform/image_paths.h"

// A chain this long is a loop or a mistake.
constexpr int kMaxImageChain = 16;

template <typename Handle>
struct image_chain_ops {
  // Opens one file read-only; a return code on failure.
  APIRET (*open_one)(const std::string& path, Handle** handle);
  // The file it takes what it does not hold from, as named inside it, or "".
  std::string (*parent_of)(Handle* handle);
  // Makes `parent` the file `child` reads what it does not hold from.
  bool (*set_parent)(Handle* child, Handle* parent);
  void (*close)(Handle** handle);
};

// Opens `path` and every file its chain names, each relative to the file
// that names it, and links them.  On failure nothing stays open.
template <typename Handle>
APIRET open_image_chain(const std::string& path, const image_chain_ops<Handle>& ops,
                        std::vector<Handle*>* chain) {
  std::string current = path;
  APIRET rc = NO_ERROR;
  while (rc == NO_ERROR) {
    if (static_cast<int>(chain->size()) == kMaxImageChain) {
      rc = ERROR_INVALID_DATA;
      break;
    }
    Handle* handle = nullptr;
    rc = ops.open_one(current, &handle);
    if (rc != NO_ERROR) break;
    chain->push_back(handle);
    const std::string parent = ops.parent_of(handle);
    if (parent.empty()) break;
    current = path_beside(current, parent);
  }
  for (std::size_t i = 0; rc == NO_ERROR && i + 1 < chain->size(); ++i)
    if (!ops.set_parent((*chain)[i], (*chain)[i + 1])) rc = ERROR_INVALID_DATA;
  if (rc != NO_ERROR) {
    for (Handle* handle : *chain) ops.close(&handle);
    chain->clear();
  }
  return rc;
}

// Calls `read(offset, buffer, length)` (a library's read at an offset,
// returning the bytes it gave or <= 0 on failure) until all are in.
template <typename Read>
APIRET read_in_full(Read read, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const auto got = read(offset + done, buffer + done, length - done);
    if (got <= 0) return ERROR_INVALID_DATA;
    done += static_cast<std::size_t>(got);
  }
  return NO_ERROR;
}

// Fills in a reader of an image format: byte offsets of any alignment, and
// decoding read ahead in large pieces on the worker thread, one request at
// a time (the libraries take one at a time), overlapping with the search.
inline void set_image_reader(disk_reader* reader, std::uint64_t size,
                             APIRET (*read_at)(const disk_reader*, std::uint64_t, unsigned char*,
                                               std::size_t),
                             void* state) {
  reader->size_bytes = size;
  reader->alignment = 1;
  reader->read_ahead_chunk_bytes = 1024 * 1024;
  reader->read_ahead_requests = 1;
  reader->read_at = read_at;
  reader->state = state;
}

#endif  // PLATTERHUNT_PLATFORM_IMAGE_CHAIN_H_
