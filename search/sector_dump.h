// Dump files: the sector of a report line, saved as s0000001.sec,
// s0000002.sec, ... in the current directory.
#ifndef PLATTERHUNT_SEARCH_SECTOR_DUMP_H_
#define PLATTERHUNT_SEARCH_SECTOR_DUMP_H_

#include <cstddef>
#include <cstdint>

constexpr std::size_t kDumpNameSize = 32;

// Error code of dump_sector for a name taken by something other than a
// regular file (a directory, a FIFO, a device).
constexpr int kDumpNotRegularFile = -1;

// "s%07u.sec" for `ordinal`.
void format_dump_name(std::uint32_t ordinal, char (&name)[kDumpNameSize]);

// Writes the 512 bytes of `sector` to the dump file of `ordinal`, readable
// and writable by its owner only.  An existing regular file of that name is
// overwritten; a symbolic link there is never followed.  Returns 0, or an
// errno value (or kDumpNotRegularFile) when the file could not be written in
// full, in which case no file of that name is left behind by this call.
int dump_sector(std::uint32_t ordinal, const unsigned char* sector);

// Human-readable reason for a non-zero result of dump_sector.
const char* dump_failure_reason(int error);

#endif  // PLATTERHUNT_SEARCH_SECTOR_DUMP_H_
