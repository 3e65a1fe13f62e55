// The cylinder range as one stream of bytes, searched by any matcher
// (matcher.h) in pieces of any number of whole sectors: every occurrence of
// every pattern is found, one that starts in one piece and ends in the next
// included; one that would run past the end of the stream is not.
// Occurrences are grouped into finds (find.h) by the sector where they
// start, and may overlap.
//
// The finds go to a sink in disk order: by sector, then by pattern number,
// one find per sector and pattern with every occurrence that starts there.
// A find is complete as soon as no later byte can add to it, and goes to
// the sink when the caller releases it (a run releases whole cylinders, so
// that a stopped run has told every find of the cylinders before the one
// it names to go on from, and none of that one).  A large
// piece is searched in two halves on two threads where the matcher gains
// from that.  A pattern of no bytes occurs at every position of every
// sector.
#ifndef PLATTERHUNT_SEARCH_STREAM_SCAN_H_
#define PLATTERHUNT_SEARCH_STREAM_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "search/find.h"
#include "search/matcher.h"

// What each pattern of a search is, by the number its matcher gives it.
struct pattern_info {
  find_kind kind;
  std::uint32_t keyword_index;  // keyword patterns
  text_form form;
  const unsigned char* bytes;
  std::uint32_t length;
};

struct pattern_table {
  std::vector<pattern_info> patterns;
  const keyword* words;     // the keywords the patterns belong to (or null)
  std::uint32_t word_count;
  // A keyword's patterns in two forms may match the same bytes: those are
  // told once, in the form that comes first.
  bool forms_may_overlap;
};

struct stream_scan;

// Prepares the search for `patterns` with `finder`, both of which must
// outlive the scan.  Null, with the reason, when the matcher's working
// memory cannot be had.
stream_scan* prepare_stream_scan(const pattern_table& patterns, const matcher& finder,
                                 std::string* error);

// Starts the stream: its first byte is the first byte of sector `first_lba`
// of a disk of `geometry`.  Call once, before the first piece.
void begin_stream_scan(stream_scan* scan, const disk_geometry& geometry, std::uint64_t first_lba);

// Scans the next `length` bytes of the stream (whole sectors).  Every find
// that no later byte can change is complete: it is held, with its sector's
// bytes copied out, until the caller releases it.  `tracker` counts the
// report lines and notes that something was found.  The bytes need not stay
// where they are after the call.  False, with the reason, when the matcher
// fails.
bool scan_stream_piece(stream_scan* scan, const unsigned char* bytes, std::size_t length,
                       match_tracker* tracker, std::string* error);

// The patterns the scan was prepared for.
const pattern_table& stream_scan_patterns(const stream_scan* scan);

// Whether a stretch of the stream may be passed over (skip_stream_bytes):
// not where a pattern of no bytes occurs everywhere.
bool stream_scan_can_skip(const stream_scan* scan);

// Passes over the next `length` bytes of the stream (whole sectors) without
// searching them: the caller knows that no occurrence starts in them, nor in
// the last stream_scan_reach bytes scanned before them, and that every
// sector before them is complete (the piece scanned last reached at least
// the longest pattern past its last find).  The next piece after a skip
// starts a new seam; give it the bytes that truly follow, so that finds
// after it have their context.
void skip_stream_bytes(stream_scan* scan, std::size_t length, match_tracker* tracker);

// Bytes past the end of the stream that an occurrence starting in it may
// reach.
std::size_t stream_scan_reach(const stream_scan* scan);

// Ends the stream where it stands (the end of the range, or the end of what
// could be read): every find is complete.  `past` holds the `past_length`
// bytes that follow the stream on the disk (at most stream_scan_reach, as
// far as the disk goes; none where the stream ends at a failed read):
// occurrences that start in the stream and end in them are found, none
// that starts in them.  False, with the reason, when the matcher fails.
bool finish_stream_scan(stream_scan* scan, const unsigned char* past, std::size_t past_length,
                        match_tracker* tracker, std::string* error);

// Every find of a sector below this logical block address is complete.
std::uint64_t stream_scan_complete_lba(const stream_scan* scan);

// What the held finds take, in bytes.
std::size_t stream_scan_held_bytes(const stream_scan* scan);

// Hands to `out`, in disk order, every held find of a sector below
// `below_lba`, each keyword find numbered as the run's next line.
void release_stream_finds(stream_scan* scan, std::uint64_t below_lba, const find_sink& out);

// Occurrences and sectors per keyword so far, indexed like the table's
// keywords.
const keyword_tally* stream_scan_tallies(const stream_scan* scan);

// The first sector whose finds have not all been released: every find of a
// sector before it has.
std::uint64_t stream_scan_next_lba(const stream_scan* scan);

// Frees the scan (finished or not).
void free_stream_scan(stream_scan* scan);

#endif  // PLATTERHUNT_SEARCH_STREAM_SCAN_H_
