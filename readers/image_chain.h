// What the readers of image formats share: how long a chain of backing or
// parent files may be, reading a range in full through a library that may
// give less than asked, and how such a library is read ahead.
#ifndef PLATTERHUNT_READERS_IMAGE_CHAIN_H_
#define PLATTERHUNT_READERS_IMAGE_CHAIN_H_

#include <cstddef>
#include <cstdint>

#include "base/return_codes.h"

// A chain this long is a loop or a mistake.
constexpr int kMaxImageChain = 16;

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

// Image libraries take one request at a time; decoding is read ahead in
// large pieces on the worker thread, overlapping with the search.
constexpr int kImageReadAheadRequests = 1;

#endif  // PLATTERHUNT_READERS_IMAGE_CHAIN_H_
