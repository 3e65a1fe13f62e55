// /DECODE: alongside the search of the range's bytes, every compressed
// container that starts in the range is decoded and its data searched
// (search/container_search.h), read from the disk to its end wherever that
// lies.  Its finds wait with the range's own, and are told in disk order:
// after the finds of the sector where the container starts.
#ifndef PLATTERHUNT_CLI_DECODED_PASS_H_
#define PLATTERHUNT_CLI_DECODED_PASS_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "search/container_search.h"

struct decoded_pass {
  container_searcher* searcher = nullptr;
  physical_disk* disk = nullptr;
  disk_geometry geometry{};
  std::uint64_t disk_bytes = 0;
  // The disk's bytes as the decoders read them, a window at a time.
  std::vector<unsigned char> window;
  std::uint64_t window_start = 0;
  std::size_t window_length = 0;
  // The last bytes of the piece before, for a signature that spans two.
  std::vector<unsigned char> seam;
  std::uint64_t seam_start = 0;
  // Containers searched, their finds not all told yet, in disk order.
  std::deque<std::unique_ptr<container_finds>> waiting;
  decode_summary summary{};
  std::vector<keyword_tally> tallies;  // decoded finds, by keyword
};

// Prepares the pass for `patterns` with `finder` on `disk` (of
// `disk_bytes` bytes and `geometry`).  False, with the reason.
bool start_decoded_pass(const pattern_table& patterns, const matcher& finder,
                        physical_disk* disk, const disk_geometry& geometry,
                        std::uint64_t disk_bytes, decoded_pass* pass, std::string* error);

// Searches every container that starts in the piece of `length` bytes
// whose first byte is byte `offset` of the disk (the pieces of a range
// come one after another).  False, with the reason, when the matcher
// fails.
bool search_piece_containers(decoded_pass* pass, const unsigned char* bytes, std::size_t length,
                             std::uint64_t offset, match_tracker* tracker, std::string* error);

// Hands to `out` every waiting find of a sector below `below_lba`.
void tell_decoded_finds(decoded_pass* pass, std::uint64_t below_lba, const find_sink& out);

void end_decoded_pass(decoded_pass* pass);

#endif  // PLATTERHUNT_CLI_DECODED_PASS_H_
