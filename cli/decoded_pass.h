// /DECODE: the search of the range's bytes looks for the first bytes of
// compressed containers too, in the same pass; each container found is
// decoded and its data searched (search/container_search.h), read from the
// disk to its end wherever that lies, when its sector's finds are told:
// its finds follow them.
#ifndef PLATTERHUNT_CLI_DECODED_PASS_H_
#define PLATTERHUNT_CLI_DECODED_PASS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "search/container_search.h"

struct decoded_pass {
  container_searcher* searcher = nullptr;
  physical_disk* disk = nullptr;
  disk_geometry geometry{};
  std::uint64_t disk_bytes = 0;
  match_tracker* tracker = nullptr;  // numbers the finds
  // The disk's bytes as the decoders read them, a window at a time.
  std::vector<unsigned char> window;
  std::uint64_t window_start = 0;
  std::size_t window_length = 0;
  container_finds found;  // of the container being told
  decode_summary summary{};
  std::vector<keyword_tally> tallies;  // decoded finds, by keyword
  std::string error;                   // why the search inside failed, or ""
  // The containers that start in the sector being told (sector
  // `starts_lba`), held until its finds are all in, so that they are
  // searched in the order they start whatever their kinds.
  std::vector<std::uint64_t> starts;
  std::uint64_t starts_lba = 0;
};

// Prepares the pass for `patterns` (with the container signatures) with
// `finder` on `disk` (of `disk_bytes` bytes and `geometry`), numbering its
// finds with `tracker`.  False, with the reason.
bool start_decoded_pass(const pattern_table& patterns, const matcher& finder,
                        physical_disk* disk, const disk_geometry& geometry,
                        std::uint64_t disk_bytes, match_tracker* tracker, decoded_pass* pass,
                        std::string* error);

// A sink for the range's finds that hands every find to `out`, except the
// starts of containers: each of those is searched, in the order they start
// on the disk, and its finds handed to `out` in its place, after its
// sector's own.  A failure of the search inside is kept in `pass->error`.
struct decoding_sink {
  decoded_pass* pass;
  const find_sink* out;
};
find_sink sink_with_decoding(decoding_sink* state);
// Searches the containers still held, once the last find has been handed
// to the sink.
void finish_decoding_sink(decoding_sink* state);

void end_decoded_pass(decoded_pass* pass);

#endif  // PLATTERHUNT_CLI_DECODED_PASS_H_
