// The members of a tar archive, told from its headers as its bytes stream
// by (the decoded data of a .tar.gz, .tar.bz2 or .tar.xz): where each
// member's data lies in the archive, and its name.  Only data that starts
// with a tar header is taken for an archive; a header that does not check
// (its checksum, its magic) ends the index there.  Names are the evidence's
// bytes, kept as they are for the reports to escape; their number and
// length are bounded.
#ifndef PLATTERHUNT_SEARCH_TAR_INDEX_H_
#define PLATTERHUNT_SEARCH_TAR_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tar_member {
  std::uint64_t header_at;  // where its header starts in the archive
  std::uint64_t data_at;
  std::uint64_t data_end;
  std::string name;
};

constexpr std::size_t kMaxTarMembers = 100000;
constexpr std::size_t kMaxTarNameBytes = 4096;  // one name (a long one's, too)
constexpr std::size_t kMaxTarIndexNameBytes = 8 << 20;

struct tar_index {
  std::vector<tar_member> members;  // regular files, in the archive's order
  bool live = true;                 // still reading headers
  std::uint64_t seen = 0;           // bytes of the archive fed so far
  std::uint64_t next_header = 0;
  unsigned char block[512];
  std::size_t have = 0;             // bytes of `block` filled
  // The data of a long name (GNU 'L') or an extended header (POSIX 'x')
  // that names the member after it.
  char naming_kind = 0;
  std::uint64_t naming_end = 0;
  std::string naming_data;
  std::string next_name;
  std::size_t name_bytes = 0;
};

// Starts an index of new data.
void begin_tar_index(tar_index* index);

// The next `length` bytes of the data.
void feed_tar_index(tar_index* index, const unsigned char* bytes, std::size_t length);

// The member whose data holds the bytes [start, end) of the archive, or
// null.
const tar_member* tar_member_at(const tar_index& index, std::uint64_t start, std::uint64_t end);

#endif  // PLATTERHUNT_SEARCH_TAR_INDEX_H_
