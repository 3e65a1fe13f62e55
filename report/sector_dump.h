// Dump files: the sector of a report line, saved as s0000001.sec,
// s0000002.sec, ... in the dump directory (the current directory unless
// another is set).
#ifndef PLATTERHUNT_REPORT_SECTOR_DUMP_H_
#define PLATTERHUNT_REPORT_SECTOR_DUMP_H_

#include <cstddef>
#include <cstdint>

constexpr std::size_t kDumpNameSize = 48;

// Error code of dump_sector for a name taken by something other than a
// regular file (a directory, a FIFO, a device).
constexpr int kDumpNotRegularFile = -1;

// Error code of dump_sector for a name taken by a regular file: made since
// the run began (the directory held no dump files then), by another run
// writing to the same directory or by someone else.  The file is left as
// it is, and the run cannot go on numbering its files.
constexpr int kDumpNameTaken = -2;

// "s%07u.sec" for `ordinal`.
void format_dump_name(std::uint32_t ordinal, char (&name)[kDumpNameSize]);

// "s%07u.sec" as it is written before it is complete: a hidden name with
// the process id, ".s0000001.sec.PID.partial", never taken for a dump.
void format_partial_dump_name(std::uint32_t ordinal, char (&name)[kDumpNameSize]);

// Opens `path` as the directory for dump files, making it (mode 0700) when
// it is missing and `make` is set, and makes it the one dump_sector writes
// to.  0, or an errno value.
int set_dump_directory(const char* path, bool make);

// Whether a file can be made in the dump directory: makes one under a
// hidden name and removes it.  0, or an errno value.
int check_dump_directory();

// Dump files already in the dump directory (a name s<digits>.sec): how many,
// and the first and last name in order.
struct earlier_dumps {
  std::uint32_t count;
  char first[kDumpNameSize];
  char last[kDumpNameSize];
};
int find_earlier_dumps(earlier_dumps* found);

// Writes the 512 bytes of `sector` to the dump file of `ordinal`, readable
// and writable by its owner only.  The file is written in full under its
// partial name, flushed to the disk and then put in place under its name
// only if nothing has that name (a rename that never replaces, or a hard
// link), so a dump file is complete or absent whenever the program stops,
// even by kill -9 or a power loss, and never replaces a file: whatever
// stands at the name (a file, a symbolic link, a directory) is left
// untouched.  Returns 0, or an errno value (or kDumpNotRegularFile,
// kDumpNameTaken) when the file could not be written, in which case nothing
// of this call is left behind.
int dump_sector(std::uint32_t ordinal, const unsigned char* sector);

// Makes the directory for dump files ready before the first track is
// read: `outdir` (made when missing), or the current directory when null;
// writable by whoever the run now is, and free of the dump files of an
// earlier run, which the new ones would mix with.  Returns 0, or the exit
// status 1 after an "Error: " line.
int prepare_dump_directory(const char* outdir);

// Removes the partial file of a dump that is being written, if any.  Safe to
// call from a signal handler.
void remove_unfinished_dump();

// Human-readable reason for a non-zero result of dump_sector.
const char* dump_failure_reason(int error);

#endif  // PLATTERHUNT_REPORT_SECTOR_DUMP_H_
