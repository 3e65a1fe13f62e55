// Reads a whole disk image through its reader alone, 1 MiB at a time on one
// thread: what the image's library gives without the program's read-ahead
// and search around it.  Prints the bytes read and a checksum of them, so
// that the run cannot be optimised away and can be compared.
//
// Usage: image_read IMAGE
#include <cstdio>
#include <cstdlib>

#include "readers/disk_opener.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_read IMAGE\n");
    return 2;
  }
  disk_reader reader{};
  const APIRET rc = open_disk_reader(argv[1], disk_open_options{nullptr, {}}, &reader);
  if (rc != NO_ERROR) {
    std::fprintf(stderr, "cannot open %s: rc = 0x%08x\n", argv[1], rc);
    return 1;
  }
  constexpr std::size_t kChunk = 1024 * 1024;
  unsigned char* buffer = allocate_read_buffer(kChunk);
  std::uint64_t sum = 0;
  for (std::uint64_t offset = 0; offset < reader.size_bytes; offset += kChunk) {
    const std::size_t length =
        reader.size_bytes - offset < kChunk ? reader.size_bytes - offset : kChunk;
    const APIRET read_rc = read_span(&reader, offset, buffer, length, false);
    if (read_rc != NO_ERROR) {
      std::fprintf(stderr, "read at %llu failed: rc = 0x%04x\n",
                   static_cast<unsigned long long>(offset), read_rc);
      return 1;
    }
    for (std::size_t i = 0; i < length; i += 4096) sum = sum * 31 + buffer[i];
  }
  std::printf("%llu bytes, checksum %llu\n", static_cast<unsigned long long>(reader.size_bytes),
              static_cast<unsigned long long>(sum));
  std::free(buffer);
  return 0;
}
