/*
 * Builds the number by shifting byte after byte into it, so neither the host's own byte order nor
 * the alignment of `p` matters.
 */
#include "base/byte_order.h"

std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

std::uint64_t little_endian(const unsigned char* p, int bytes) {
  // Starts at the last byte, the most significant one: {0x34, 0x12} gives 0x1234.
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}
