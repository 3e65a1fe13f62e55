/*
 * Hands out runs of whole tracks by pointer, either into the read-ahead's memory or into one
 * buffer that grows on demand and is reused. view_track_piece first consults the remembered
 * failure, then goes one of two ways depending on whether `ahead` is null; what must come from the
 * disk goes through read_span. init_track_pieces has to run first, because the other functions
 * rely on a null buffer of size 0 and a cleared failure.
 */
#include "platform/track_pieces.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The buffer: a whole piece without read-ahead, one track with it.
APIRET ensure_buffer(track_pieces* pieces, std::size_t bytes) {
  // The buffer only grows. Growing frees the old memory without copying it, so pointers given out
  // earlier die here.
  if (pieces->buffer_bytes >= bytes) return NO_ERROR;
  std::free(pieces->buffer);
  // Zeroed before the allocation, so that a failure leaves a null buffer of size 0 and the next
  // call allocates again.
  pieces->buffer_bytes = 0;
  pieces->buffer = allocate_huge_page_buffer(bytes);
  if (pieces->buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  pieces->buffer_bytes = bytes;
  return NO_ERROR;
}

// Keeps a single failure, a later one replacing it, and returns `rc` so that callers can record
// and return in one statement.
APIRET remember_failure(track_pieces* pieces, std::uint64_t offset, APIRET rc) {
  pieces->failed = true;
  pieces->failed_offset = offset;
  pieces->failed_rc = rc;
  return rc;
}

// Reads `count` tracks into the buffer; when they cannot be read at once,
// the ones before the first failing track.
APIRET read_into_buffer(track_pieces* pieces, std::uint64_t offset, std::uint32_t track_bytes,
                        std::uint32_t count, bool zero_past_end, std::uint32_t* tracks) {
  const std::size_t length = static_cast<std::size_t>(count) * track_bytes;
  if (read_span(pieces->reader, offset, pieces->buffer, length, zero_past_end) == NO_ERROR) {
    *tracks = count;
    return NO_ERROR;
  }
  // Starts over from the first track, whatever the large read left in the buffer. With `count` 4
  // and the third track bad, `good` ends at 2 and the failure is recorded at `offset` + 2 *
  // `track_bytes`. If every track reads this time, nothing is recorded.
  std::uint32_t good = 0;
  for (; good < count; ++good) {
    const std::uint64_t at = offset + static_cast<std::uint64_t>(good) * track_bytes;
    const APIRET rc =
        read_span(pieces->reader, at, pieces->buffer + good * std::size_t{track_bytes}, track_bytes,
                  zero_past_end);
    if (rc != NO_ERROR) {
      remember_failure(pieces, at, rc);
      if (good == 0) return rc;
      break;
    }
  }
  *tracks = good;
  return NO_ERROR;
}

}  // namespace

void init_track_pieces(const disk_reader* reader, read_ahead* ahead, track_pieces* pieces) {
  *pieces = track_pieces{reader, ahead, nullptr, 0, false, 0, NO_ERROR};
}

APIRET view_track_piece(track_pieces* pieces, std::uint64_t offset, std::uint32_t track_bytes,
                        std::uint32_t max_tracks, bool zero_past_end, const unsigned char** bytes,
                        std::uint32_t* tracks) {
  // Matches only a request that begins exactly at the failed track; one that begins earlier and
  // covers it reads it again.
  if (pieces->failed && pieces->failed_offset == offset) return pieces->failed_rc;
  const std::size_t wanted = static_cast<std::size_t>(max_tracks) * track_bytes;
  if (pieces->ahead != nullptr) {
    const std::size_t held = view_from_read_ahead(pieces->ahead, offset, wanted, bytes);
    // A partial track at the end is left for the next call: 12000 bytes held with tracks of 5120
    // give 2 tracks.
    if (held >= track_bytes) {
      *tracks = static_cast<std::uint32_t>(held / track_bytes);
      return NO_ERROR;
    }
    // The first track straddles two chunks, or is not held at all: copied
    // out of the read-ahead as far as it goes, read on its own for the rest.
    APIRET rc = ensure_buffer(pieces, track_bytes);
    if (rc != NO_ERROR) return rc;
    // With 2048 of 5120 bytes served, the other 3072 are read from `offset` + 2048. When all are
    // served, read_span gets length 0 and succeeds at once.
    const std::size_t served =
        serve_from_read_ahead(pieces->ahead, offset, pieces->buffer, track_bytes);
    rc = read_span(pieces->reader, offset + served, pieces->buffer + served, track_bytes - served,
                   zero_past_end);
    // Recorded at the start of the track, not where the read began, since the check at the top
    // compares track offsets.
    if (rc != NO_ERROR) return remember_failure(pieces, offset, rc);
    *bytes = pieces->buffer;
    *tracks = 1;
    return NO_ERROR;
  }
  // At least one track, even when a track is larger than kTrackPieceBytes; tracks of 5120 bytes
  // give 204.
  const std::uint32_t fit =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kTrackPieceBytes / track_bytes));
  const std::uint32_t count = std::min(max_tracks, fit);
  const APIRET rc = ensure_buffer(pieces, static_cast<std::size_t>(count) * track_bytes);
  if (rc != NO_ERROR) return rc;
  *bytes = pieces->buffer;
  return read_into_buffer(pieces, offset, track_bytes, count, zero_past_end, tracks);
}

void release_track_pieces(track_pieces* pieces) {
  std::free(pieces->buffer);
  pieces->buffer = nullptr;
  pieces->buffer_bytes = 0;
}
