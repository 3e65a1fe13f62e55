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
// no thread or buffer could be had.
read_ahead* start_read_ahead(const disk_reader* reader);

// Copies as many leading bytes of [offset, offset + length) as the
// read-ahead holds or will hold, and returns how many.  The caller reads
// the rest itself.
std::size_t serve_from_read_ahead(read_ahead* ahead, std::uint64_t offset, unsigned char* out,
                                  std::size_t length);

#endif  // PLATTERHUNT_PLATFORM_READ_AHEAD_H_
