// Checks of an E01 image's own metadata, made before libewf reads it.  libewf
// believes the volume section's count of chunks (and allocates for it before
// it finds that the tables hold far fewer), and it reads a chunk wherever a
// table entry points, without comparing the table with its backup copy: a
// damaged table then serves other chunks' data as good.  So before the image
// is opened, every segment's chain of sections is walked and checked (each
// section descriptor's checksum, every section inside its file), the volume
// section's numbers are held against what the tables hold, and each table is
// compared with its backup copy (table2) where the segment keeps one.
#ifndef PLATTERHUNT_READERS_EWF_CHECK_H_
#define PLATTERHUNT_READERS_EWF_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/return_codes.h"

// One segment file's bytes, as the checks read them.
struct ewf_segment_bytes {
  std::uint64_t size;
  // Reads exactly `length` bytes at `offset` (within size); false when the
  // file cannot be read.
  bool (*read)(const void* context, std::uint64_t offset, unsigned char* buffer,
               std::size_t length);
  const void* context;
};

// Checks the segments of one image, in order.  NO_ERROR, or
// ERROR_INVALID_DATA with what is wrong in words in `*why` (naming the
// segment by its number, from 1); `*ends_early` is then set when the set
// stops short (a segment cut off, or the last one given is not the last of
// the set), rather than holding something wrong.
APIRET check_ewf_segments(const std::vector<ewf_segment_bytes>& segments, std::string* why,
                          bool* ends_early);

// Adler-32 of `bytes`, as the format's checksums are.
std::uint32_t adler32(const unsigned char* bytes, std::size_t length);

#endif  // PLATTERHUNT_READERS_EWF_CHECK_H_
