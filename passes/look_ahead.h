// Helper threads that read and search pieces of the range ahead of the
// run, for a search of an image file read out of the page cache.  Such a
// search spends much of its time in the copy out of the page cache (most of
// it for one literal or the boot signature); here the run and its helpers
// (one for each core beside the run's, up to three) share the copy and the
// scan: a piece a helper read whole and in which no occurrence starts (no
// keyword, no container's first bytes) is passed over by the run, which
// feeds the stream only the piece's first and last bytes, so that the seams
// and the context of finds around it stay what the disk holds.  A piece a
// helper read whole in which something starts the run searches itself, in
// the bytes the helper read (the copy is not made twice), so every find is
// the run's own; a piece no helper could read, or reached, the run reads
// and searches itself, so a failure and its place are the run's as without
// the helpers.
#ifndef PLATTERHUNT_PASSES_LOOK_AHEAD_H_
#define PLATTERHUNT_PASSES_LOOK_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk/physical_disk.h"
#include "search/matcher.h"
#include "search/stream_scan.h"

struct look_ahead_plan {
  const matcher* finder;       // outlives the look-ahead
  std::uint64_t first_byte;    // the range's first byte on the disk
  std::uint64_t piece_bytes;   // whole tracks, at least head + tail + a sector
  std::uint64_t piece_count;   // pieces that lie wholly within the disk's bytes
  std::size_t reach;           // past a piece, bytes an occurrence starting in it may reach
  std::size_t head_bytes;      // whole sectors the run scans at a piece's start
  std::size_t tail_bytes;      // and at its end
  // Container starts are only counted (a keyword list without /DECODE): a
  // piece whose only matches are those is clean, and they are handed over
  // with it.  `patterns` says which of the finder's numbers they are.
  const pattern_table* patterns;
  bool starts_counted_apart;
  int helpers;  // threads that read ahead: one for each core beside the run's, up to 3
};

struct look_ahead;

// The plan for searching tracks [0, range_tracks) of `track_bytes` each,
// from byte `first_byte` of a disk of `disk_bytes`, with `finder`, whose
// occurrences reach `reach` bytes past their sector and need `context`
// bytes around them; false where helpers would not pay (one core,
// too short a range).
bool plan_look_ahead(const matcher& finder, std::uint64_t first_byte, std::uint64_t disk_bytes,
                     std::uint32_t track_bytes, std::uint64_t range_tracks, std::size_t reach,
                     std::size_t context, look_ahead_plan* plan);

// Starts the helpers on `disk` (which must read side by side, see
// disk_reads_side_by_side); null when no thread or memory could be had,
// and the run then reads every piece itself.
look_ahead* start_look_ahead(const physical_disk* disk, const look_ahead_plan& plan);

// A piece a helper read whole: whether an occurrence starts in it; of a
// clean one its first and last bytes (head_bytes and tail_bytes) and where
// container starts stand in it (disk offsets; only with
// starts_counted_apart); of one that is not, all its bytes (piece_bytes,
// from `head` on).  Valid until the next call.
struct read_piece {
  bool clean;
  const unsigned char* head;
  const unsigned char* tail;
  const std::vector<std::uint64_t>* container_starts;
};

// The run has reached piece `index` (in order): true, with `*piece`, when
// a helper read it whole; false when the piece is the run's to read.
bool take_read_piece(look_ahead* ahead, std::uint64_t index, read_piece* piece);

// Stops the helpers and frees them (null is nothing).
void stop_look_ahead(look_ahead* ahead);

#endif  // PLATTERHUNT_PASSES_LOOK_AHEAD_H_
