// Whole tracks of one open disk handed out many at a time, in memory the
// services keep, so that the program searches the bytes where they landed:
// in the read-ahead's ring for disks that are read ahead (direct reads of a
// device, image formats decoded by a library), or in a buffer read straight
// from the page cache for the others.  Only a track that straddles two of
// the ring's chunks is copied, on its own.
//
// Failures land on the track that holds them, never earlier: when a piece
// cannot be read whole, its tracks are read one by one, those before the
// failing one are handed out, and the next request, at the failing track,
// gets its return code without reading it again.
#ifndef PLATTERHUNT_PLATFORM_TRACK_PIECES_H_
#define PLATTERHUNT_PLATFORM_TRACK_PIECES_H_

#include <cstddef>
#include <cstdint>

#include "platform/read_ahead.h"
#include "readers/disk_reader.h"

// Bytes of tracks read at once where there is no read-ahead.
constexpr std::size_t kTrackPieceBytes = 1024 * 1024;

struct track_pieces {
  const disk_reader* reader;
  read_ahead* ahead;  // null: pieces are read straight into `buffer`
  unsigned char* buffer;
  std::size_t buffer_bytes;
  // A track that could not be read, not to be read again.
  bool failed;
  std::uint64_t failed_offset;
  APIRET failed_rc;
};

// Prepares the pieces of `reader`, read ahead by `ahead` (or null), both of
// which must outlive it.
void init_track_pieces(const disk_reader* reader, read_ahead* ahead, track_pieces* pieces);

// Gives up to `max_tracks` consecutive tracks of `track_bytes` bytes each,
// the first at byte `offset` of the disk: `*bytes` points at them, back to
// back, and `*tracks` says how many (at least 1).  They stay valid until the
// next call.  Bytes past the end of the disk are zeros when
// `zero_past_end`, else the track fails with ERROR_SECTOR_NOT_FOUND.
// Returns 0, or the return code of the first track when it cannot be read.
APIRET view_track_piece(track_pieces* pieces, std::uint64_t offset, std::uint32_t track_bytes,
                        std::uint32_t max_tracks, bool zero_past_end, const unsigned char** bytes,
                        std::uint32_t* tracks);

// Frees the buffer of the pieces; the read-ahead is not theirs to stop.
void release_track_pieces(track_pieces* pieces);

#endif  // PLATTERHUNT_PLATFORM_TRACK_PIECES_H_
