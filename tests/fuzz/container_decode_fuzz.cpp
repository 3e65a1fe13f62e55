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
#include "search/tar_index.h"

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
  tar_index tar;  // the decoded data read as a tar archive
};

bool count_bytes(void* state, const unsigned char* bytes, std::size_t length) {
  counted* sunk = static_cast<counted*>(state);
  sunk->bytes += length;
  feed_tar_index(&sunk->tar, bytes, length);
  return true;
}

// A tar index holds members in order, each within what was fed, within
// its bounds, and finds each by its own data.
void check_tar_index(const tar_index& index) {
  if (index.members.size() > kMaxTarMembers || index.name_bytes > kMaxTarIndexNameBytes) std::abort();
  std::uint64_t past = 0;
  for (const tar_member& member : index.members) {
    if (member.header_at < past || member.data_at != member.header_at + 512 ||
        member.data_end < member.data_at || member.header_at >= index.seen ||
        member.name.size() > kMaxTarNameBytes + 512)
      std::abort();
    if (member.data_end > member.data_at &&
        tar_member_at(index, member.data_at, member.data_end) != &member)
      std::abort();
    past = member.data_at;
  }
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
  tar_index raw;
  begin_tar_index(&raw);
  for (std::size_t at = 0; at < size; at += 61)
    feed_tar_index(&raw, data + at, std::min<std::size_t>(61, size - at));
  check_tar_index(raw);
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
    begin_tar_index(&sunk.tar);
    const decode_result result = decode_container(byte_source{&bytes, read_bytes}, start, header,
                                                  kLimits, decoded_sink{&sunk, count_bytes});
    if (sunk.bytes != result.decoded || result.decoded > kLimits.max_decoded) std::abort();
    check_tar_index(sunk.tar);
    if (result.decoded > kLimits.ratio_grace &&
        result.decoded / kLimits.max_ratio > result.compressed + 1)
      std::abort();
    if (result.checksum == checksum_state::verified && result.end != decode_end::complete)
      std::abort();
  }
  return 0;
}
