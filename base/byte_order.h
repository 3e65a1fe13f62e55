// Numbers as disk formats and protocols store them: `bytes` bytes (1 to 8)
// at `p`, most significant first (big-endian) or least significant first
// (little-endian).
#ifndef PLATTERHUNT_BASE_BYTE_ORDER_H_
#define PLATTERHUNT_BASE_BYTE_ORDER_H_

#include <cstdint>

std::uint64_t big_endian(const unsigned char* p, int bytes);
std::uint64_t little_endian(const unsigned char* p, int bytes);

#endif  // PLATTERHUNT_BASE_BYTE_ORDER_H_
