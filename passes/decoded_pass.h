// /DECODE: the search of the range's bytes looks for the first bytes of
// compressed containers too, in the same pass; each container found is
// decoded and its data searched (search/container_search.h), read from the
// disk to its end wherever that lies, when its sector's finds are told:
// its finds follow them.
#ifndef PLATTERHUNT_PASSES_DECODED_PASS_H_
#define PLATTERHUNT_PASSES_DECODED_PASS_H_

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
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
  decode_summary summary{};
  std::vector<keyword_tally> tallies;  // decoded finds, by keyword
  std::string error;                   // why the search inside failed, or ""
  // The sector being told (sector `starts_lba`): its own finds and the
  // containers that start in it, held until all of them are in, so that
  // the containers are searched in the order they start whatever their
  // kinds, and the sector's finds that lie in a stored member's data are
  // told once, as the member's.
  std::vector<std::uint64_t> starts;
  std::uint64_t starts_lba = 0;
  // The sector's own finds, each with its occurrences and bytes copied
  // here (the search lets go of its own when the batch is told).
  struct held_find {
    find_record find;
    std::size_t bytes_at;        // in held_bytes, where its window starts
    std::size_t occurrences_at;  // in held_occurrences
  };
  std::vector<held_find> sector_finds;
  std::vector<unsigned char> held_bytes;
  std::vector<occurrence> held_occurrences;
  std::deque<container_finds> searched;  // one per container searched in the sector
  // The stretches of the disk [first, second) that stored members searched
  // claim as their data: an occurrence of the plain search inside one is
  // the member's find.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> claims;
  std::vector<occurrence> kept;  // the occurrences of a find being told
  // What of the plain search's tallies was told as stored members' finds.
  std::vector<keyword_tally> told_as_members;
  // A keyword list without /DECODE: the containers are only counted, by
  // kind, so that the run can say what it did not search inside.
  bool count_only = false;
  std::uint64_t not_searched[kContainerKindCount] = {};
  std::vector<unsigned char> header_room;
};

// Prepares the pass for `patterns` (with the container signatures) with
// `finder` on `disk` (of `disk_bytes` bytes and `geometry`), numbering its
// finds with `tracker`.  False, with the reason.
bool start_decoded_pass(const pattern_table& patterns, const matcher& finder,
                        physical_disk* disk, const disk_geometry& geometry,
                        std::uint64_t disk_bytes, match_tracker* tracker, decoded_pass* pass,
                        std::string* error);

// Prepares a pass that searches inside no container, and counts in
// `pass->not_searched` those that start on `disk` where the search sees a
// signature (a keyword list without /DECODE).
void start_container_count(physical_disk* disk, const disk_geometry& geometry,
                           std::uint64_t disk_bytes, decoded_pass* pass);

// Counts, in a pass of start_container_count, the containers that start
// at these disk offsets, where the search saw a signature.
void count_container_starts(decoded_pass* pass, const std::vector<std::uint64_t>& offsets);

// A sink for the range's finds that hands every find to `out`, except the
// starts of containers: each of those is searched, in the order they start
// on the disk, and its finds handed to `out` in its place, after its
// sector's own.  An occurrence that lies in the data of a stored member
// searched is that member's find alone: the same bytes are told once.
// Lines are numbered as they are told.  A failure of the search inside is
// kept in `pass->error`.
struct decoding_sink {
  decoded_pass* pass;
  const find_sink* out;
};
find_sink sink_with_decoding(decoding_sink* state);
// Searches the containers still held, once the last find has been handed
// to the sink.
void finish_decoding_sink(decoding_sink* state);

void end_decoded_pass(decoded_pass* pass);

#endif  // PLATTERHUNT_PASSES_DECODED_PASS_H_
