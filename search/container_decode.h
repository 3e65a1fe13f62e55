// The data a container holds, decoded as it streams in from the disk and
// handed on a piece at a time, so that a search sees it without the whole
// of it ever being in memory.  Damaged, cut and hostile data is decoded up
// to where it stops making sense, and the result says how it ended; bounds
// on the decoded size and on the ratio of decoded to compressed bytes stop
// decompression bombs.
#ifndef PLATTERHUNT_SEARCH_CONTAINER_DECODE_H_
#define PLATTERHUNT_SEARCH_CONTAINER_DECODE_H_

#include <cstddef>
#include <cstdint>

#include "search/containers.h"

// Where a container's bytes come from: up to `want` bytes at byte `offset`
// of the disk, pointed to by `*data` until the next call.  Returns how many
// (fewer at the end of what can be read; 0 there).
struct byte_source {
  void* state;
  std::size_t (*read)(void* state, std::uint64_t offset, std::size_t want,
                      const unsigned char** data);
};

// Up to `length` bytes of the source from `offset` into `out`: fewer where
// it ends or cannot be read.  How many.
std::size_t read_source(const byte_source& source, std::uint64_t offset, std::size_t length,
                        unsigned char* out);

// Takes the decoded bytes in order, a piece at a time; false to stop.
struct decoded_sink {
  void* state;
  bool (*take)(void* state, const unsigned char* bytes, std::size_t length);
};

struct decode_limits {
  std::uint64_t max_decoded;  // bytes from one container
  // Decoded bytes per compressed byte, past the first max_ratio_grace bytes.
  std::uint32_t max_ratio;
  std::uint64_t ratio_grace;
};

constexpr decode_limits kDefaultDecodeLimits = {256ull << 20, 1000, 1 << 20};

enum class decode_end {
  complete,        // the data ended where its format says it ends
  cut_short,       // the disk's bytes ended first, or a sector of zeros came
  damaged,         // the data stopped making sense
  size_bound,      // stopped at max_decoded
  ratio_bound,     // stopped at max_ratio: a decompression bomb
  stopped,         // the sink asked to stop
  not_decodable,   // encrypted, or a method this program does not decode
};

enum class checksum_state : std::uint8_t {
  verified,     // the CRC-32 (Adler-32) of the decoded data is the one stored
  failed,       // it is not
  not_checked,  // no stored CRC could be compared (the data did not end well)
};

struct decode_result {
  decode_end end;
  checksum_state checksum;
  std::uint64_t compressed;  // bytes of data read, from the header's end
  std::uint64_t decoded;     // bytes handed to the sink
  // The first `sound` of them are the container's own: all of them, unless
  // decoding stopped on damage or at the ratio bound, where the last deflate
  // block may be made of bytes that only followed the data on the disk.
  std::uint64_t sound;
};

// Decodes the container whose header (parse_container_header) begins at
// byte `start` of the disk.
decode_result decode_container(const byte_source& source, std::uint64_t start,
                               const container_header& header, const decode_limits& limits,
                               const decoded_sink& sink);

// For people: "complete", "cut short", ...
const char* decode_end_label(decode_end end);

#endif  // PLATTERHUNT_SEARCH_CONTAINER_DECODE_H_
