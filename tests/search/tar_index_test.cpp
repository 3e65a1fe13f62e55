/*
 * Builds tar archives in memory, feeds them to the index in pieces of a chosen size and checks
 * which members it lists and where their data lies. The helpers stack up: a header block carries a
 * valid checksum, an entry adds the data padded to whole blocks, and entries are joined into an
 * archive. A fresh index is begun before the first piece, and its members are read once the last
 * piece is in.
 */
#include "search/tar_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One tar header block: `magic` "ustar\0" + "00" (POSIX) or "ustar  \0" (GNU).
std::string header(const std::string& name, std::size_t size, char type,
                   const std::string& prefix = "", bool posix = true) {
  std::string block(512, '\0');
  block.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  std::snprintf(&block[100], 8, "%07o", 0644);
  std::snprintf(&block[124], 12, "%011zo", size);
  block[156] = type;
  if (posix) {
    block.replace(257, 8, std::string("ustar\0" "00", 8));
    block.replace(345, prefix.size(), prefix);
  } else {
    block.replace(257, 8, std::string("ustar  \0", 8));
  }
  // The checksum is summed with its own field read as eight spaces, so they must be in place
  // before the loop. The digits then overwrite them: six octal digits, a NUL, and a space last.
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(&block[148], 8, "%06o", sum);
  block[155] = ' ';
  return block;
}

std::string padded(const std::string& data) {
  // The outer remainder keeps data that already fills its blocks from gaining another: 5 bytes get
  // 507 of padding, 0 or 512 get none.
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string entry(const std::string& name, const std::string& data, char type = '0',
                  const std::string& prefix = "", bool posix = true) {
  // The header is given the size without the padding, which is what bounds a member's data.
  return header(name, data.size(), type, prefix, posix) + padded(data);
}

// The index of `archive`, fed `piece` bytes at a time.
tar_index indexed(const std::string& archive, std::size_t piece) {
  tar_index index;
  begin_tar_index(&index);
  for (std::size_t at = 0; at < archive.size(); at += piece)
    feed_tar_index(&index, reinterpret_cast<const unsigned char*>(archive.data()) + at,
                   std::min(piece, archive.size() - at));
  return index;
}

std::vector<std::string> names(const tar_index& index) {
  std::vector<std::string> out;
  for (const tar_member& member : index.members) out.push_back(member.name);
  return out;
}

}  // namespace

TEST(tar_index, names_every_regular_member_however_its_bytes_come) {
  const std::string long_name(150, 'n');
  // A pax record's leading number counts the whole record, its own digits and the newline
  // included: 30 bytes here.
  const std::string pax_record = "30 path=docs/from-an-extended\n";
  const std::string archive =
      entry("docs/", "", '5') + entry("a.txt", "alpha") + entry("b.txt", "beta", '0', "docs") +
      entry("././@LongLink", long_name + '\0', 'L', "", false) +
      entry(long_name.substr(0, 100), "gamma", '0', "", false) +
      entry("PaxHeaders/x", pax_record, 'x') + entry("short", "delta") + std::string(1024, '\0') +
      entry("after-the-end.txt", "never");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}, archive.size()}) {
    SCOPED_TRACE(piece);
    const tar_index index = indexed(archive, piece);
    // The directory is not listed, and the long-name and pax entries only rename the member after
    // them, so "short" appears under its pax path. Nothing after the two zero blocks is listed.
    EXPECT_EQ(names(index), (std::vector<std::string>{"a.txt", "docs/b.txt", long_name,
                                                      "docs/from-an-extended"}));
    const tar_member& b = index.members[1];
    EXPECT_EQ(archive.substr(b.data_at, b.data_end - b.data_at), "beta");
    EXPECT_EQ(archive.substr(b.header_at, 5), "b.txt");
    EXPECT_EQ(tar_member_at(index, b.data_at, b.data_end), &b);
    // Past a member's data (its padding, the next header) is none's.
    EXPECT_EQ(tar_member_at(index, b.data_at, b.data_end + 1), nullptr);
    EXPECT_EQ(tar_member_at(index, b.data_end, b.data_end + 1), nullptr);
    EXPECT_EQ(tar_member_at(index, 0, 1), nullptr);
  }
}

TEST(tar_index, data_that_is_no_archive_or_stops_checking_ends_it) {
  std::string damaged = entry("a.txt", "alpha") + entry("b.txt", "beta");
  damaged[512 + 512 + 10] ^= 1;  // a byte of b.txt's header: its checksum fails
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> members;
  } cases[] = {
      {"text", std::string(4096, 'x'), {}},
      {"a header whose checksum fails", damaged, {"a.txt"}},
      {"a header without the magic", entry("a.txt", "alpha").replace(257, 5, "xxxxx"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const tar_index index = indexed(c.bytes, 100);
    EXPECT_EQ(names(index), c.members);
    EXPECT_FALSE(index.live);
  }
}
