// One kind of disk behind the physical-disk services, seen through the
// narrowest interface that will do: a size, and reads at an offset.  Every
// kind (a block device, a raw image file, ...) is one reader, opened by
// open_disk_reader (disk_opener.h); read-ahead and the assembly of tracks
// are written once, above them, and alignment once, here (read_span).
#ifndef PLATTERHUNT_READERS_DISK_READER_H_
#define PLATTERHUNT_READERS_DISK_READER_H_

#include <cstddef>
#include <cstdint>

#include "base/return_codes.h"

struct disk_reader {
  std::uint64_t size_bytes;
  // Reads must start and end on multiples of this and land in buffers
  // aligned to kReadBufferAlignment; 1 when any offset and length will do.
  std::uint32_t alignment;
  // How the read-ahead should read this disk: the size of one request, and
  // how many requests it keeps in flight at once.
  std::size_t read_ahead_chunk_bytes;
  int read_ahead_requests;
  // Reads exactly `length` bytes at `offset`, which lie within size_bytes
  // and follow `alignment`.  Returns 0 or the return code of the failure;
  // safe to call from several threads at once.
  APIRET(*read_at)
  (const disk_reader* reader, std::uint64_t offset, unsigned char* buffer, std::size_t length);
  void* state;  // the kind's own
  // For people: what kind of disk this is ("block device", "E01 image, 3
  // segments"), and the size of its own logical sectors.
  char kind[64];
  std::uint32_t sector_bytes;
  // What a person should know about how the disk is read, or "" (a name
  // that says another format than the content, say).
  char warning[1024];
  // The format of its bytes, for machines ("raw", "split raw", "E01",
  // "qcow2", "VMDK", "VHD", "VHDX"): a name from the table of formats.
  const char* format;
  // Ends what the reader holds (files, servers); the reader is then done.
  void (*close)(disk_reader* reader);
  // The read-ahead does nothing but copy out of the page cache, early: it
  // pays only where the search has work of its own to overlap with.
  bool read_ahead_only_copies;
};

// Buffers handed to read_at are aligned to this many bytes.
constexpr std::size_t kReadBufferAlignment = 4096;

// `value` rounded down or up to a multiple of `unit`.
constexpr std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) {
  return value / unit * unit;
}
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Allocates a buffer for read_at of `bytes` (rounded up to the alignment);
// null when out of memory.  Release it with std::free.
unsigned char* allocate_read_buffer(std::size_t bytes);

// A large buffer for reads (a read-ahead ring, a piece of many tracks): one
// piece in 2 MiB pages where the kernel gives them, mapped at once, so that
// neither the copy into it nor the search over it walks page tables for
// every 4 KiB or takes a page fault on the first pass.  Null when out of
// memory; release it with std::free.
unsigned char* allocate_huge_page_buffer(std::size_t bytes);

// Fills in a reader that takes any offset and length (an image file) and is
// read ahead in 1 MiB requests, `requests` of them at a time; `kind` says
// what it is, for people.  Its sectors are 512 bytes unless the caller
// says otherwise afterwards.
void set_file_reader(disk_reader* reader, std::uint64_t size, int requests,
                     APIRET (*read_at)(const disk_reader*, std::uint64_t, unsigned char*,
                                       std::size_t),
                     void* state, const char* kind);

// Closes the reader (its close), if it has anything to close.
void close_disk_reader(disk_reader* reader);

// Reads [offset, offset + length) of the disk wherever it lies: widened to
// whole aligned blocks through a buffer of its own where the reader needs
// that.  Bytes past the end of the disk are zeros when `zero_past_end`, and
// fail the read with ERROR_SECTOR_NOT_FOUND otherwise.
APIRET read_span(const disk_reader* reader, std::uint64_t offset, unsigned char* out,
                 std::size_t length, bool zero_past_end);

// Sets the reader's kind, for people, printf-style.
void set_reader_kind(disk_reader* reader, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// pread until all `length` bytes are in, for the readers of files and
// devices.  A file that ends early gives ERROR_SECTOR_NOT_FOUND.
APIRET pread_exactly(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length);

#endif  // PLATTERHUNT_READERS_DISK_READER_H_
