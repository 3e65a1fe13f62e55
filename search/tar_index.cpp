/*
 * Indexes an archive from pieces of any length without keeping the archive itself. feed_tar_index
 * alternates between gathering a 512-byte header and passing over the data after it, with `seen`
 * against `next_header` deciding which. A full header goes to read_header, which works out where
 * the next one lies and either opens a naming entry or may list a member. The first header that
 * fails stops the reading until begin_tar_index is called again, but the members listed so far
 * stay and tar_member_at can still look them up.
 */
#include "search/tar_index.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kBlock = 512;

// A header's numeric field: octal digits (spaces and NULs around them), or
// GNU's base-256 form for sizes past 8 GiB; false when it is neither.
bool numeric_field(const unsigned char* field, std::size_t length, std::uint64_t* value) {
  *value = 0;
  if (field[0] & 0x80) {
    if ((field[0] & 0x40) != 0) return false;  // negative
    for (std::size_t i = 1; i < length; ++i) {
      // The next shift would push a set top byte out, so a value past 64 bits is refused; leading
      // zero bytes do no harm.
      if (*value >> 56) return false;
      *value = (*value << 8) | field[i];
    }
    return true;
  }
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  bool any = false;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (*value >> 60) return false;
    *value = (*value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < length; ++i)
    if (field[i] != ' ' && field[i] != 0) return false;
  // A field without a single digit is refused rather than read as 0.
  return any;
}

// The sum of the header's bytes, its checksum field counted as spaces, is
// the one the field gives.
bool checks(const unsigned char* block) {
  std::uint64_t stored = 0;
  if (!numeric_field(block + 148, 8, &stored)) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return sum == stored;
}

std::string text_field(const unsigned char* field, std::size_t length) {
  const void* nul = std::memchr(field, 0, length);
  const std::size_t used =
      nul == nullptr ? length : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field);
  return std::string(reinterpret_cast<const char*>(field), used);
}

// The "path" of a POSIX extended header's records ("LEN path=VALUE\n").
std::string pax_path(const std::string& records) {
  std::size_t at = 0;
  while (at < records.size()) {
    std::size_t length = 0, i = at;
    // Taking no more digits once the length reaches the data's size keeps it from overflowing.
    while (i < records.size() && records[i] >= '0' && records[i] <= '9' && length < records.size())
      length = length * 10 + static_cast<std::size_t>(records[i++] - '0');
    if (length == 0 || i >= records.size() || records[i] != ' ' || at + length > records.size())
      return "";
    // LEN counts the whole record, itself included: in "16 path=a/b.txt\n", 13 bytes follow "16 ",
    // and without "path=" and the newline the 7 of the name remain.
    const std::string record = records.substr(i + 1, at + length - i - 1);
    if (record.rfind("path=", 0) == 0 && !record.empty() && record.back() == '\n')
      return record.substr(5, record.size() - 6);
    at += length;
  }
  return "";
}

// The name of the member a long-name entry or an extended header before
// it gave.
void settle_naming(tar_index* index) {
  if (index->naming_kind == 'L')
    index->next_name = text_field(reinterpret_cast<const unsigned char*>(index->naming_data.data()),
                                  index->naming_data.size());
  else if (index->naming_kind == 'x')
    index->next_name = pax_path(index->naming_data);
  index->naming_kind = 0;
  index->naming_data.clear();
}

void read_header(tar_index* index) {
  const unsigned char* block = index->block;
  const std::uint64_t header_at = index->next_header;
  bool zeros = true;
  for (std::size_t i = 0; i < kBlock && zeros; ++i) zeros = block[i] == 0;
  std::uint64_t size = 0;
  if (zeros || std::memcmp(block + 257, "ustar", 5) != 0 || !checks(block) ||
      !numeric_field(block + 124, 12, &size)) {
    index->live = false;  // the archive's end, or no archive (any more)
    return;
  }
  // Reaching a sound header means the naming data before it is complete. It is settled before the
  // type is looked at, so that a second naming entry starts with an empty buffer.
  settle_naming(index);
  const char type = static_cast<char>(block[156]);
  const std::uint64_t data_at = header_at + kBlock;
  // Data is padded to whole blocks: 1000 bytes take up 1024, and an empty member's next header
  // lies right at data_at.
  index->next_header = data_at + (size + kBlock - 1) / kBlock * kBlock;
  if (type == 'L' || type == 'x') {
    index->naming_kind = type;
    index->naming_end = data_at + size;
    return;
  }
  std::string name;
  if (!index->next_name.empty()) {
    name.swap(index->next_name);
  } else {
    name = text_field(block, 100);
    // POSIX ustar ("ustar\0"): a prefix before the name.
    const std::string prefix = block[262] == 0 ? text_field(block + 345, 155) : "";
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  // The name is spent on this entry even if it is a directory and goes unlisted, so it cannot pass
  // to a later file.
  index->next_name.clear();
  const bool regular = type == '0' || type == 0 || type == '7';
  // An entry over a limit is left out, but the headers after it are still followed.
  if (!regular || index->members.size() >= kMaxTarMembers ||
      index->name_bytes + name.size() > kMaxTarIndexNameBytes)
    return;
  index->name_bytes += name.size();
  index->members.push_back(tar_member{header_at, data_at, data_at + size, std::move(name)});
}

}  // namespace

void begin_tar_index(tar_index* index) {
  index->members.clear();
  index->live = true;
  index->seen = 0;
  index->next_header = 0;
  index->have = 0;
  index->naming_kind = 0;
  index->naming_end = 0;
  index->naming_data.clear();
  index->next_name.clear();
  index->name_bytes = 0;
}

void feed_tar_index(tar_index* index, const unsigned char* bytes, std::size_t length) {
  while (length > 0 && index->live) {
    std::size_t take = 0;
    if (index->seen < index->next_header) {
      // A member's data: only a name's is kept.
      take = static_cast<std::size_t>(std::min<std::uint64_t>(length, index->next_header - index->seen));
      // The padding after naming_end stays out of the name, and bytes beyond kMaxTarNameBytes are
      // dropped while still counting as seen.
      if (index->naming_kind != 0 && index->seen < index->naming_end) {
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(take, index->naming_end - index->seen));
        const std::size_t room = kMaxTarNameBytes - std::min(kMaxTarNameBytes, index->naming_data.size());
        index->naming_data.append(reinterpret_cast<const char*>(bytes), std::min(wanted, room));
      }
    } else {
      take = std::min(length, kBlock - index->have);
      std::memcpy(index->block + index->have, bytes, take);
      index->have += take;
      if (index->have == kBlock) {
        index->have = 0;
        read_header(index);
      }
    }
    index->seen += take;
    bytes += take;
    length -= take;
  }
}

const tar_member* tar_member_at(const tar_index& index, std::uint64_t start, std::uint64_t end) {
  // Members are in rising order of data_at, so the one before the first that starts after `start`
  // is the only candidate. With data at [512, 1512), a range 1500 to 1520 runs into the padding
  // and gives null. The pointer holds only until the index is next fed or begun.
  const auto after = std::upper_bound(
      index.members.begin(), index.members.end(), start,
      [](std::uint64_t at, const tar_member& member) { return at < member.data_at; });
  if (after == index.members.begin()) return nullptr;
  const tar_member& member = *(after - 1);
  return end <= member.data_end ? &member : nullptr;
}
