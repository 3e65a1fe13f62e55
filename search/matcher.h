// The one seam between finding and everything around it: a matcher reports
// every occurrence of its patterns that lies wholly within a block of bytes,
// by the pattern's number and where in the block it starts and ends.  Which
// matcher a run uses (a set of literals on Vectorscan, one literal on this
// program's own vector scan, the boot signature) is the run's choice; the
// stream of pieces, the seams between them and the grouping by sector are
// written once, above any matcher (stream_scan.h).
//
// A matcher may be used by several threads at once, each with a scratch of
// its own.
#ifndef PLATTERHUNT_SEARCH_MATCHER_H_
#define PLATTERHUNT_SEARCH_MATCHER_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Called for every occurrence: the pattern's number, the offset in the
// block of its first byte and the offset just past its last.
struct match_sink {
  void* context;
  void (*on_match)(void* context, std::uint32_t id, std::uint64_t start, std::uint64_t end);
};

struct matcher_scratch;

struct matcher {
  void* state;
  std::uint32_t longest;   // bytes of its longest pattern
  bool worth_two_threads;  // a large block is searched faster in two halves
  // Every occurrence lies within the sector where it starts (the boot
  // signature): a piece's finds are complete at its end.
  bool within_sectors;
  // Working memory for one thread; null, with the reason, when it cannot
  // be had.
  matcher_scratch* (*new_scratch)(const matcher& self, std::string* error);
  void (*free_scratch)(matcher_scratch* scratch);
  // Reports every occurrence within bytes[0, length), whose first byte
  // lies at offset `base` of the stream (some patterns are tied to sector
  // boundaries), in any order.  False, with the reason, when it fails.
  bool (*scan)(const matcher& self, matcher_scratch* scratch, const unsigned char* bytes,
               std::size_t length, std::uint64_t base, const match_sink& sink,
               std::string* error);
  void (*release)(void* state);
  // Its scan costs next to nothing per byte (the boot signature, one
  // literal on the program's own vector scan): a read-ahead that only
  // copies out of the page cache early adds more in the hand-over between
  // threads than it hides, and is not started for it.
  bool light = false;
};

// Frees what the matcher holds (a matcher of no state holds nothing).
void free_matcher(matcher* used);

// For a matcher whose scan needs no working memory of its own: a scratch
// that is not null, and its release.
matcher_scratch* no_scratch(const matcher& self, std::string* error);
void free_no_scratch(matcher_scratch* scratch);

#endif  // PLATTERHUNT_SEARCH_MATCHER_H_
