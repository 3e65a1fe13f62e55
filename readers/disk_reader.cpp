/*
 * Holds what the disk readers share: buffer allocation, default settings for a reader, and the
 * reads themselves. read_span is the way in for arbitrary byte ranges: it deals with the end of
 * the disk and the reader's alignment, then calls the reader's `read_at`. pread_exactly serves at
 * the other end, turning short or interrupted system reads into one complete read or a return
 * code.
 */
#include "readers/disk_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

unsigned char* allocate_read_buffer(std::size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment; a request for 0 bytes still
  // gets one full unit. The result is released with std::free.
  const std::size_t rounded = round_up(std::max<std::size_t>(bytes, 1), kReadBufferAlignment);
  return static_cast<unsigned char*>(std::aligned_alloc(kReadBufferAlignment, rounded));
}

unsigned char* allocate_huge_page_buffer(std::size_t bytes) {
  constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  // Whole huge pages, so a request for 3 MiB takes 4 MiB.
  const std::size_t rounded =
      static_cast<std::size_t>(round_up(std::max<std::size_t>(bytes, 1), kHugePage));
  void* buffer = std::aligned_alloc(kHugePage, rounded);
  if (buffer == nullptr) return nullptr;
    // Where the kernel declines either request the buffer still works as is.
#ifdef MADV_HUGEPAGE
  madvise(buffer, rounded, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // Faults the pages in now instead of at first use. It follows MADV_HUGEPAGE so that the pages it
  // brings in can already be huge ones.
  madvise(buffer, rounded, MADV_POPULATE_WRITE);
#endif
  return static_cast<unsigned char*>(buffer);
}

void set_file_reader(disk_reader* reader, std::uint64_t size, int requests,
                     APIRET (*read_at)(const disk_reader*, std::uint64_t, unsigned char*,
                                       std::size_t),
                     void* state, const char* kind) {
  reader->size_bytes = size;
  // With an alignment of 1, read_span passes each request straight on, without a bounce buffer.
  reader->alignment = 1;
  reader->read_ahead_chunk_bytes = 1024 * 1024;
  reader->read_ahead_requests = requests;
  reader->read_ahead_only_copies = false;
  reader->read_at = read_at;
  reader->state = state;
  set_reader_kind(reader, "%s", kind);
  reader->sector_bytes = 512;
  reader->format = "raw";
  // A reader whose `state` needs releasing must set `close` after this call, which clears it.
  reader->close = nullptr;
}

void close_disk_reader(disk_reader* reader) {
  if (reader->close != nullptr) reader->close(reader);
  // Makes a second call do nothing.
  reader->close = nullptr;
}

void set_reader_kind(disk_reader* reader, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // A text longer than `kind` is cut to fit and still ends in a zero.
  std::vsnprintf(reader->kind, sizeof reader->kind, format, arguments);
  va_end(arguments);
}

APIRET read_span(const disk_reader* reader, std::uint64_t offset, unsigned char* out,
                 std::size_t length, bool zero_past_end) {
  if (length == 0) return NO_ERROR;
  const std::uint64_t end = offset + length;
  const std::uint64_t size = reader->size_bytes;
  // The part that lies on the disk; the rest is past its end.
  const std::uint64_t on_disk_end = std::min(end, size);
  if (on_disk_end < end) {
    if (!zero_past_end) return ERROR_SECTOR_NOT_FOUND;
    // On a disk of 1000 bytes, 300 bytes from 900 give `past` 200, zeroed from out + 100. From
    // 1100 on, `past` is the whole 300 and no read is needed.
    const std::size_t past = static_cast<std::size_t>(end - std::max(offset, on_disk_end));
    std::memset(out + (length - past), 0, past);
    if (offset >= size) return NO_ERROR;
  }
  const std::uint64_t unit = reader->alignment;
  // Widened to whole units: with unit 512, 100 bytes at 1000 become 512 to 1536, and the copy
  // starts 488 bytes into the bounce buffer. The end is capped at the disk's size.
  const std::uint64_t first = round_down(offset, unit);
  const std::uint64_t last = std::min(round_up(on_disk_end, unit), size);
  // An aligned range is not enough when the unit is above 1: direct reads also need `out` aligned
  // in memory.
  const bool in_place =
      unit == 1 || (first == offset && last == on_disk_end &&
                    reinterpret_cast<std::uintptr_t>(out) % kReadBufferAlignment == 0);
  if (in_place)
    return reader->read_at(reader, offset, out, static_cast<std::size_t>(on_disk_end - offset));
  unsigned char* bounce = allocate_read_buffer(static_cast<std::size_t>(last - first));
  if (bounce == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const APIRET rc = reader->read_at(reader, first, bounce, static_cast<std::size_t>(last - first));
  if (rc == NO_ERROR)
    std::memcpy(out, bounce + (offset - first), static_cast<std::size_t>(on_disk_end - offset));
  std::free(bounce);
  return rc;
}

APIRET pread_exactly(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return rc_from_errno(errno);
    }
    // The file ended before `length` bytes were read; going on would loop for ever.
    if (got == 0) return ERROR_SECTOR_NOT_FOUND;
    done += static_cast<std::size_t>(got);
  }
  return NO_ERROR;
}
