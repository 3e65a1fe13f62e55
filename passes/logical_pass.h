// /LOGICAL: after the search of the disk's bytes as they lie, the files of
// its file systems read as each file system assembles them
// (disk/file_contents.h), in a bounded child, and searched with the run's
// own matcher, compiled before the child starts.  Only what the first
// search could not see is read: the bytes around the joins of fragmented
// streams, compressed streams and resident ones.  An occurrence the first
// search told already (the same keyword, form and disk bytes) is not told
// again; every other one is a find of its file: its path, stream, offset
// in the file, and the disk pieces its bytes came from.
#ifndef PLATTERHUNT_PASSES_LOGICAL_PASS_H_
#define PLATTERHUNT_PASSES_LOGICAL_PASS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "disk/physical_disk.h"
#include "report/report.h"
#include "search/container_search.h"
#include "search/stream_scan.h"

// The occurrences the search of the disk's bytes told: keyword and form
// of each, and where it lies: its disk byte, or for one in decoded data,
// where its outermost container starts on the disk, which container inside
// that one holds it, and its offset in that one's data.
struct surface_finds {
  struct key {
    std::uint64_t start;      // disk byte, or offset in the decoded data
    std::uint64_t container;  // disk byte of the outermost container; UINT64_MAX for none
    std::uint64_t inner;      // the chain's length and its last link's offset
    std::uint32_t word;
    text_form form;
    bool operator==(const key& other) const {
      return start == other.start && container == other.container && inner == other.inner &&
             word == other.word && form == other.form;
    }
  };
  struct key_hash {
    std::size_t operator()(const key& k) const {
      return std::hash<std::uint64_t>()(k.start * 1000003u + k.container * 7919u + k.inner * 131u +
                                        k.word * 31u + static_cast<std::uint64_t>(k.form));
    }
  };
  std::unordered_set<key, key_hash> seen;
  bool overflow = false;  // more than could be kept: some may be told twice
};

// More occurrences than this are not kept (and may be told again).
constexpr std::size_t kMaxSurfaceFinds = 16u << 20;

// A report that keeps the occurrences read off the disk in `kept`.
report make_surface_report(surface_finds* kept);

struct logical_inputs {
  const pattern_table* patterns;
  const matcher* finder;
  physical_disk* disk;
  disk_geometry geometry;
  std::uint64_t disk_bytes;
  match_tracker* tracker;  // numbers the finds
  const surface_finds* surface;
  // With /DECODE: the containers in compressed and fragmented files are
  // searched as the files hold them, counted in `decoding` (both null
  // without it).
  container_searcher* searcher;
  decode_summary* decoding;
};

// The key of an occurrence in decoded data whose outermost container starts
// at disk byte `container`.
surface_finds::key decoded_key(const occurrence& found, const decoded_origin& origin,
                               std::uint64_t container, std::uint32_t word, text_form form);

// Reads and searches the files, handing each find to `out` and counting
// it in `tallies` (by keyword).  False, with the reason, when the matcher
// failed; a reading that ended early is told in `summary->failure`.
bool run_logical_pass(const logical_inputs& in, const find_sink& out,
                      std::vector<keyword_tally>* tallies, logical_summary* summary,
                      std::string* error);

#endif  // PLATTERHUNT_PASSES_LOGICAL_PASS_H_
