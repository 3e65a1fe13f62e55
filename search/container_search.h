// The search inside one container that starts on the disk: its header
// read, its data decoded (container_decode.h) and searched with the run's
// own matcher (decoded_scan.h), and what was found made into finds: one
// per pattern, placed at the sector where the container starts, each
// occurrence carrying where in the decoded data it lies and the decoded
// bytes around it (find.h, decoded_origin).
#ifndef PLATTERHUNT_SEARCH_CONTAINER_SEARCH_H_
#define PLATTERHUNT_SEARCH_CONTAINER_SEARCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "search/container_decode.h"
#include "search/containers.h"
#include "search/find.h"
#include "search/stream_scan.h"

// Occurrences of one pattern in one container that a find carries, at most.
constexpr std::uint32_t kKeptPerContainerPattern = 1000;

// What the decoding of a run came to, by kind: for the summary.
struct decode_summary {
  std::uint64_t decoded[kContainerKindCount];  // by container_kind: decoded to their end
  std::uint64_t damaged[kContainerKindCount];  // cut short, damaged, or stopped at a bound
  std::uint64_t not_searchable[kContainerKindCount];  // encrypted, or another method
  std::uint64_t checksum_failed[kContainerKindCount];
};

// The finds of one container, and everything they point into.
struct container_finds {
  container_header header;
  decode_result result;
  std::vector<find_record> finds;  // by pattern number
  std::vector<occurrence> occurrences;
  std::vector<decoded_origin> origins;  // one per occurrence
  std::vector<unsigned char> context;
  unsigned char sector[kSectorSize];  // where the container starts
};

struct container_searcher;

// A searcher for `patterns` with `finder`, both of which must outlive it.
// Null, with the reason, when the matcher's working memory cannot be had.
container_searcher* new_container_searcher(const pattern_table& patterns, const matcher& finder,
                                           const decode_limits& limits, std::string* error);

// Searches the container that may start at byte `offset` of a disk of
// `geometry` (the first byte of the source is the disk's first byte).
// False when there is none there (`out` is then untouched) or the matcher
// failed (`*error` then says why); the finds in `out` are numbered from
// `tracker`'s next line on, and `summary` counts the container.
bool search_container(container_searcher* searcher, const byte_source& source,
                      std::uint64_t offset, const disk_geometry& geometry,
                      match_tracker* tracker, decode_summary* summary, container_finds* out,
                      std::string* error);

void free_container_searcher(container_searcher* searcher);

#endif  // PLATTERHUNT_SEARCH_CONTAINER_SEARCH_H_
