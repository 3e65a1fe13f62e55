/*
 * Presents numbered pieces of a raw image as one continuous disk. Opening walks the numbers upward
 * from the first piece, keeps a descriptor for each piece with its start offset, and then checks
 * the set for gaps and for sizes that would misalign sectors. Only a set that passes is handed to
 * the reader as its state. Reads find their piece by binary search on the start offsets and carry
 * on into the next pieces as needed; closing the reader closes the descriptors and frees the
 * state.
 */
#include "readers/split_raw_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/failure_note.h"
#include "base/geometry.h"
#include "readers/image_format.h"
#include "readers/image_paths.h"
#include "readers/raw_file_reader.h"

namespace {

constexpr int kMaxPieces = 999;

struct piece {
  int fd;
  // The sum of the sizes of the pieces before it, so starts never decrease along the vector; the
  // binary search in read_split_raw depends on that order.
  std::uint64_t start;  // offset of its first byte in the disk
  std::uint64_t size;
};

struct split_raw {
  std::vector<piece> pieces;
};

std::string piece_name(const std::string& stem, int number) {
  // Zero-padded to three digits: 7 gives ".007". Numbers up to kMaxPieces need five bytes with the
  // dot and terminator.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".%03d", number);
  return stem + suffix;
}

// Whether the directory of `stem` holds a piece numbered above `after`.
bool later_piece_exists(const std::string& stem, int after) {
  const std::string base = file_name_of(stem);
  for (const std::string& name : names_beside(stem)) {
    // Exactly a dot and three characters may follow the base name, which also keeps the number
    // small enough for stoi.
    if (name.size() != base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.')
      continue;
    const std::string digits = name.substr(base.size() + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(digits) > after) return true;
  }
  return false;
}

// Closes the descriptors only; the caller still has to delete `split`.
void close_pieces(split_raw* split) {
  for (const piece& p : split->pieces) close(p.fd);
}

APIRET read_split_raw(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                      std::size_t length) {
  const split_raw* split = static_cast<const split_raw*>(reader->state);
  // The last piece that starts at or before `offset`.
  auto it = std::upper_bound(split->pieces.begin(), split->pieces.end(), offset,
                             [](std::uint64_t value, const piece& p) { return value < p.start; });
  if (it == split->pieces.begin()) return ERROR_SECTOR_NOT_FOUND;
  --it;
  while (length > 0) {
    if (it == split->pieces.end()) return ERROR_SECTOR_NOT_FOUND;
    const std::uint64_t within = offset - it->start;
    // A read may cross pieces: with two 1024-byte pieces, 1024 bytes at offset 512 take 512 from
    // the first, then 512 from the start of the second. An empty piece gives 0 and is passed over.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, it->size - within));
    if (take > 0) {
      const APIRET rc = pread_exactly(it->fd, within, buffer, take);
      if (rc != NO_ERROR) return rc;
    }
    buffer += take;
    offset += take;
    length -= take;
    ++it;
  }
  return NO_ERROR;
}

void close_split_raw(disk_reader* reader) {
  split_raw* split = static_cast<split_raw*>(reader->state);
  close_pieces(split);
  delete split;
  reader->state = nullptr;
}

}  // namespace

APIRET open_split_raw_reader(const char* first_piece, const std::vector<std::string>& chain,
                             disk_reader* reader) {
  const std::string first = first_piece;
  const std::string stem = first.substr(0, first.size() - 4);
  const int first_number = first.compare(first.size() - 4, 4, ".000") == 0 ? 0 : 1;
  split_raw* split = new (std::nothrow) split_raw;
  if (split == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::uint64_t total = 0;
  int number = first_number;
  for (; number <= kMaxPieces; ++number) {
    const std::string name = piece_name(stem, number);
    int fd = -1;
    std::uint64_t size = 0;
    // Anything at the name is a piece, readable or not: the set never ends
    // early at a name that cannot be opened (a broken link, say).
    if (number > first_number && !anything_at(name)) break;
    // The first piece is opened without an existence check, so its absence is reported as an open
    // failure and not as an empty set.
    const APIRET rc = number == first_number ? open_image_file(name, "a piece", &fd, &size)
                                             : open_derived_file(name, chain, "a piece", &fd, &size);
    if (rc != NO_ERROR) {
      close_pieces(split);
      delete split;
      return rc;
    }
    split->pieces.push_back(piece{fd, total, size});
    total += size;
  }
  APIRET rc = NO_ERROR;
  // A gap in the numbering: the disk would silently lose everything after it.
  if (later_piece_exists(stem, number)) {
    note_failure("%s: piece %s is missing, and later pieces are there", first_piece,
                 piece_name(stem, number).c_str());
    rc = ERROR_OPEN_FAILED;
  }
  // Pieces that are not whole sectors would shift every sector after them.
  for (std::size_t i = 0; rc == NO_ERROR && i + 1 < split->pieces.size(); ++i) {
    // A 1000-byte piece leaves 488 bytes over, so the next piece would start in mid-sector. The
    // loop bound exempts the last piece, which nothing follows.
    if (split->pieces[i].size % kSectorSize != 0) {
      note_failure("%s: piece %s is not whole 512-byte sectors, and is not the last", first_piece,
                   piece_name(stem, first_number + static_cast<int>(i)).c_str());
      rc = ERROR_INVALID_DATA;
    }
  }
  if (rc != NO_ERROR) {
    close_pieces(split);
    delete split;
    return rc;
  }
  // Only a hint to the kernel, so its result is ignored; a length of 0 means up to the end of the
  // file.
  for (const piece& p : split->pieces) (void)posix_fadvise(p.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // From here `split` belongs to the reader and is released by close_split_raw; every earlier
  // failure had to free it here.
  set_file_reader(reader, total, kPageCacheReadAheadRequests, read_split_raw, split, "");
  reader->read_ahead_only_copies = true;
  set_reader_kind(reader, "split raw image, %zu pieces", split->pieces.size());
  reader->format = format_info(image_format::split_raw).name;
  reader->close = close_split_raw;
  return NO_ERROR;
}
