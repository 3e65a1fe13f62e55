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
#include "search/decoded_scan.h"
#include "search/find.h"
#include "search/stream_scan.h"

// Occurrences of one pattern in one container that a find carries, at most.
constexpr std::uint32_t kKeptPerContainerPattern = 1000;
// Containers inside decoded data are searched to this depth (the outermost
// is 1), and at most this many inside one container's data.
constexpr int kMaxContainerDepth = 4;
constexpr std::size_t kMaxInnerContainers = 1000;
// All the decoding that one container on the disk may cause, its inner
// ones' (and decoding it again for them) included: a bound on archives of
// archives made to explode.
constexpr std::uint64_t kMaxDecodedPerDiskContainer = std::uint64_t{1} << 30;
constexpr std::size_t kMaxContainersPerDiskContainer = 10000;
// What the finds of one container on the disk may hold, so that a crafted
// archive cannot fill memory with them: past kMaxCarriedPerDiskContainer
// occurrences, each further find carries only its first; past
// kMaxFindsPerDiskContainer finds, the rest are counted, not told.
constexpr std::size_t kMaxCarriedPerDiskContainer = 100000;
constexpr std::size_t kMaxFindsPerDiskContainer = 100000;

// A container that did not decode to its end (cut short, damaged, or
// stopped at a bound): where the outermost container that holds it starts
// on the disk (or it itself), how deep inside that it lies (0: it is the
// one on the disk) and where it starts in the data of the one around it.
struct container_trouble {
  container_kind kind;
  decode_end end;
  std::uint64_t disk_offset;
  std::uint64_t lba;
  sector_location where;
  int depth;
  std::uint64_t inner_offset;
  // Where it lives, once the run knows (its file, "unallocated space of
  // partition 1", ...), or "".
  std::string place;
};

// The troubles listed one by one, at most; the rest are counted.
constexpr std::size_t kMaxListedTroubles = 1000;

// What the decoding of a run came to, by kind: for the summary.
struct decode_summary {
  std::uint64_t decoded[kContainerKindCount];  // by container_kind: decoded to their end
  std::uint64_t damaged[kContainerKindCount];  // cut short, damaged, or stopped at a bound
  std::uint64_t not_searchable[kContainerKindCount];  // encrypted, or another method
  std::uint64_t checksum_failed[kContainerKindCount];
  std::uint64_t finds_not_told;  // past kMaxFindsPerDiskContainer
  // Places inside decoded data where a container's signature stands that
  // were not searched: past the depth, kMaxInnerContainers, or what one
  // container on the disk may decode or open.
  std::uint64_t starts_not_searched;
  // Each container that did not decode to its end, in the order met.
  std::vector<container_trouble> troubles;
  std::uint64_t troubles_not_listed;
};

// The finds of one container that starts on the disk and of the
// containers inside it, and everything they point into.
struct container_finds {
  std::vector<find_record> finds;  // the container's own by pattern, then each inner one's
  std::vector<occurrence> occurrences;
  std::vector<decoded_origin> origins;  // one per occurrence
  std::vector<unsigned char> context;
  std::vector<container_link> links;    // every find's chain, one after another
  std::vector<std::string> names;       // the links' names
  unsigned char sector[kSectorSize];    // where the outermost container starts
  // A stored member on the disk: the bytes [claimed_start, claimed_end) of
  // the disk that are its data, searched as such (as far as its checksum
  // shows them to be its own); both 0 for other containers.
  std::uint64_t claimed_start = 0;
  std::uint64_t claimed_end = 0;
};

struct container_searcher;

// A searcher for `patterns` with `finder`, both of which must outlive it.
// Null, with the reason, when the matcher's working memory cannot be had.
container_searcher* new_container_searcher(const pattern_table& patterns, const matcher& finder,
                                           const decode_limits& limits, std::string* error);

// Searches the container that may start at byte `offset` of a disk of
// `geometry` (the first byte of the source is the disk's first byte), and
// the containers inside its data, to kMaxContainerDepth.  False when there
// is none there or the matcher failed (`*error` then says why); the finds
// in `out` are numbered from `tracker`'s next line on, and `summary`
// counts every container decoded.
//
// Containers are searched in the order they start on the disk (and inside
// each one's data).  One that starts inside the deflated data of a
// container searched before it there that decoded whole (its checksum
// verified) counts as none there: it is a piece of that container's data,
// whose containers are searched inside it (unless that one lies at the
// last depth searched).
bool search_container(container_searcher* searcher, const byte_source& source,
                      std::uint64_t offset, const disk_geometry& geometry,
                      match_tracker* tracker, decode_summary* summary, container_finds* out,
                      std::string* error);

// Whether a container starts at `offset` of `source` (a signature stands
// there by chance as often), and its header; `room` holds the bytes read.
bool read_container_header(const byte_source& source, std::uint64_t offset,
                           std::vector<unsigned char>* room, container_header* header);

void free_container_searcher(container_searcher* searcher);

// Whether `kept[index]` (kept by pattern, then by start) covers the same
// bytes as an occurrence before it of the same keyword in another form
// (two code pages that write a text alike): told once, in the first form.
bool told_in_an_earlier_form(const pattern_table& table, const std::vector<decoded_match>& kept,
                             std::size_t index);

#endif  // PLATTERHUNT_SEARCH_CONTAINER_SEARCH_H_
