// The files of a disk's file systems read as each file system assembles
// them, through The Sleuth Kit's library: every data stream of every file
// it knows (deleted ones included where it still knows their data; on NTFS
// the named streams too), its pieces in file order, NTFS compression
// undone, resident data with the bytes its MFT entry's update sequence
// stands over put back, sparse runs as zeros.
//
// Only what a search of the disk's bytes as they lie cannot see is handed
// on: the bytes around each join where a stream's next piece lies
// elsewhere on the disk (or, when asked, the whole of a fragmented stream),
// the whole of a compressed stream, and the whole of a resident one.  With each stream come its pieces (where its bytes
// lie on the disk), so that a find in those bytes can be placed there.
//
// The library parses whatever the disk holds: call this in a process of its
// own, without root, bounded in memory and time (passes/logical_pass.h).
#ifndef PLATTERHUNT_DISK_FILE_CONTENTS_H_
#define PLATTERHUNT_DISK_FILE_CONTENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/file_systems.h"

// How a stream's bytes are kept.
enum class stream_storage : std::uint8_t {
  runs,        // in clusters on the disk, as they are
  compressed,  // in clusters, NTFS compression units
  resident,    // inside its MFT entry
};

// Where a stretch of a stream lies: `length` bytes from `file_offset` on
// are the disk's bytes from `disk_offset` (none: a sparse run, read as
// zeros).
struct stream_run {
  std::uint64_t file_offset;
  std::uint64_t disk_offset;
  std::uint64_t length;
  bool sparse;
};

struct file_stream {
  int partition;  // as file_systems.h numbers them; 0 for a whole-disk file system
  std::string file_system;
  std::string path;    // "/dir/name", as the file system names it (evidence)
  std::string stream;  // "" for a file's own data, a named stream's name
  std::uint64_t entry;  // inode or MFT entry
  bool deleted;
  std::uint64_t size;
  stream_storage storage;
  std::uint64_t unit_bytes;  // compressed: the bytes of one compression unit
  std::vector<stream_run> runs;  // in file order
};

// The last of `runs` (in file order) that begins at or before byte
// `offset` of the stream: the one that holds it, if any does; runs.end()
// when none begins that early.
std::vector<stream_run>::const_iterator run_from(const std::vector<stream_run>& runs,
                                                 std::uint64_t offset);

// The stream as it is named: "/dir/name", or "/dir/name:stream" for a
// named stream.
std::string stream_name_of(const file_stream& stream);

struct content_sink {
  void* context;
  // A stream whose bytes follow.
  void (*stream)(void* context, const file_stream& stream);
  // Bytes of the last stream, from `file_offset` on.  `continues`: they
  // follow the last bytes handed over, with nothing left out between.
  void (*bytes)(void* context, std::uint64_t file_offset, const unsigned char* data,
                std::size_t length, bool continues);
  // A stream that could not be read, and why; or what stopped the reading.
  void (*warning)(void* context, const std::string& text);
  void (*progress)(void* context, const char* what, std::uint64_t files);
};

struct content_limits {
  // Bytes on either side of a join that are handed over (the longest
  // pattern and the context around a find).
  std::uint32_t join_reach;
  // What may be read in all: a file system that claims more (runs over the
  // same clusters again and again) is read no further, with a warning.
  std::uint64_t total_bytes;
  // Runs of one stream, at most.
  std::size_t runs_per_stream;
  // A fragmented stream of at most this many bytes is handed over whole
  // (the containers in it are searched as the file holds them); 0: only
  // around its joins.
  std::uint64_t whole_fragmented_bytes;
};

// How the reading went, in numbers.
struct content_counts {
  std::uint64_t files;
  std::uint64_t streams;
  std::uint64_t fragmented;  // streams with a join
  std::uint64_t joins;
  std::uint64_t compressed;
  std::uint64_t resident;
  std::uint64_t not_read;  // streams that could not be read
  std::uint64_t bytes;     // bytes read
};

// Reads the files of every file system on `disk`, handing to `sink` what
// a search of the disk's own bytes cannot see.
void read_file_contents(const disk_bytes& disk, const content_limits& limits,
                        const content_sink& sink, content_counts* counts);

// The joins of a stream of `size` bytes laid out in `runs`: the file
// offsets where a piece begins that does not follow the one before it on
// the disk (or is sparse, or follows a sparse one).
std::vector<std::uint64_t> stream_joins(const std::vector<stream_run>& runs, std::uint64_t size);

// The stretches [first, second) of a stream of `size` bytes to hand over
// for `joins`: `reach` bytes on either side of each, overlapping ones
// made one.
std::vector<std::pair<std::uint64_t, std::uint64_t>> join_windows(
    const std::vector<std::uint64_t>& joins, std::uint64_t size, std::uint64_t reach);

#endif  // PLATTERHUNT_DISK_FILE_CONTENTS_H_
