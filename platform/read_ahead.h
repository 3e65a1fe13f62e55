// Sequential read-ahead for one open disk: a worker thread keeps reading the
// chunks that follow the last request into a small ring, so that copying
// the data out of the kernel overlaps with the program's work on the
// previous track.  It is only ever a shortcut: whatever it cannot serve
// (a read error, the end of the device, a jump to another place) is read
// directly by the caller, so errors and end-of-device behave exactly as
// without it.
#ifndef PLATTERHUNT_PLATFORM_READ_AHEAD_H_
#define PLATTERHUNT_PLATFORM_READ_AHEAD_H_

#include <cstddef>
#include <cstdint>

struct read_ahead;

// Starts read-ahead on `fd`.  The state and its thread live until the
// process ends, as the disk handle does.  Null when no thread could be made.
read_ahead* start_read_ahead(int fd);

// Copies as many leading bytes of [offset, offset + length) as the
// read-ahead holds or will hold without a failure, and returns how many.
// The caller reads the rest itself.
std::size_t serve_from_read_ahead(read_ahead* ahead, std::uint64_t offset, unsigned char* out,
                                  std::size_t length);

#endif  // PLATTERHUNT_PLATFORM_READ_AHEAD_H_
