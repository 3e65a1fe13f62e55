// Containers found in arbitrary bytes, their headers read and their data
// decoded with small bounds: none may crash, read outside the bytes, hand
// on more than the bounds allow or verify a CRC it did not compute.  And
// NTFS entries put back in the same bytes, which may change only the last
// two bytes of a 512-byte stride of the disk.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "search/container_decode.h"
#include "search/containers.h"
#include "search/record_fixups.h"

namespace {

struct fuzz_bytes {
  const unsigned char* data;
  std::size_t size;
};

std::size_t read_bytes(void* state, std::uint64_t offset, std::size_t want,
                       const unsigned char** data) {
  const fuzz_bytes* bytes = static_cast<const fuzz_bytes*>(state);
  if (offset >= bytes->size) return 0;
  *data = bytes->data + offset;
  // Short reads, so that decoding crosses many seams.
  return std::min<std::size_t>({want, std::size_t{61}, bytes->size - static_cast<std::size_t>(offset)});
}

struct counted {
  std::uint64_t bytes = 0;
};

bool count_bytes(void* state, const unsigned char*, std::size_t length) {
  static_cast<counted*>(state)->bytes += length;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<unsigned char> restored(data, data + size);
  // The bytes lie anywhere in a stride of the disk.
  const std::uint64_t disk_offset = size > 0 ? std::uint64_t{data[size - 1]} * 2 : 0;
  restore_mft_records(restored.data(), restored.size(), disk_offset);
  for (std::size_t i = 0; i < size; ++i)
    if (restored[i] != data[i] && (disk_offset + i) % 512 < 510) std::abort();
  std::vector<std::size_t> starts;
  for (const container_signature& signature : kContainerSignatures)
    for (std::size_t at = 0; at + signature.length <= size; ++at)
      if (std::memcmp(data + at, signature.bytes, signature.length) == 0) starts.push_back(at);
  fuzz_bytes bytes{data, size};
  constexpr decode_limits kLimits = {1 << 20, 50, 4096};
  for (std::size_t start : starts) {
    if (start >= size) std::abort();
    container_header header{};
    // With the bytes before it as well, as far as a PDF dictionary reaches.
    const std::size_t before = std::min(start, kPdfDictionaryReach);
    if (parse_container_header(data + start, size - start, &header, before) !=
        header_verdict::container)
      continue;
    if (header.data_offset > size - start && header.data_offset > kContainerHeaderReach)
      std::abort();
    counted sunk;
    const decode_result result = decode_container(byte_source{&bytes, read_bytes}, start, header,
                                                  kLimits, decoded_sink{&sunk, count_bytes});
    if (sunk.bytes != result.decoded || result.decoded > kLimits.max_decoded) std::abort();
    if (result.decoded > kLimits.ratio_grace &&
        result.decoded / kLimits.max_ratio > result.compressed + 1)
      std::abort();
    if (result.checksum == checksum_state::verified && result.end != decode_end::complete)
      std::abort();
  }
  return 0;
}
