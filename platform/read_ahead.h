// Sequential read-ahead for one open disk: worker threads keep reading the
// chunks that follow the last request into a small ring of aligned buffers,
// so that waiting for the device and copying out of the kernel overlap with
// the program's work on the previous track.  It is only ever a shortcut:
// whatever it cannot serve (the end of the disk, a jump to another place, a
// chunk whose read failed) is read directly by the caller, track by track,
// so a failure lands on the track that holds it and no earlier.
//
// A chunk whose read failed is never read ahead again: the caller's own
// track reads walk up to the failing place, and the read-ahead resumes only
// past the end of that chunk.
#ifndef PLATTERHUNT_PLATFORM_READ_AHEAD_H_
#define PLATTERHUNT_PLATFORM_READ_AHEAD_H_

#include <cstddef>
#include <cstdint>

#include "readers/disk_reader.h"

struct read_ahead;

// Starts read-ahead on `reader`, which must outlive it.  The state and its
// threads live until the process ends, as the disk handle does.  Null when
// the reader asks for no read-ahead (read_ahead_requests 0) or no thread or
// buffer could be had.
read_ahead* start_read_ahead(const disk_reader* reader);

// Copies as many leading bytes of [offset, offset + length) as the
// read-ahead holds or will hold, and returns how many.  The caller reads
// the rest itself.  A request that starts within the last one or at its end
// is in sequence; any other throws what is held away and reads ahead from
// there.
std::size_t serve_from_read_ahead(read_ahead* ahead, std::uint64_t offset, unsigned char* out,
                                  std::size_t length);

// Points `*bytes` at the longest leading part of [offset, offset + length)
// that the read-ahead holds in one piece (at most to the end of one chunk),
// waiting for it if it is on its way, and returns its length; 0 when the
// read-ahead does not hold `offset` (a failed chunk, the end of the disk):
// the caller reads it itself.  The bytes stay where they are until a later
// request starts past them.
std::size_t view_from_read_ahead(read_ahead* ahead, std::uint64_t offset, std::size_t length,
                                 const unsigned char** bytes);

// Stops reading ahead for good: when it returns, no read is in flight and
// none will start, so that the process can fork without a worker holding a
// lock of the reader.  Later requests are served nothing.
void stop_read_ahead(read_ahead* ahead);

#endif  // PLATTERHUNT_PLATFORM_READ_AHEAD_H_
