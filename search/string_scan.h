// String mode: every occurrence of every pattern of a keyword set in the
// cylinder range, read as one stream of whole tracks handed over in pieces
// of any number of tracks.  An occurrence that starts in one track and ends
// in the next is found like any other; one that would run past the end of
// the range is not.  Occurrences are counted in the sector where they start
// and may overlap.
//
// The finds go to a report in disk order: by sector, then by keyword in list
// order, the ASCII form before the UTF-16LE form, one find per sector,
// keyword and form with its count.  A find is handed over as soon as every
// byte that could add to its count has been scanned.
//
// One pattern is searched by this program's own vector scan
// (string_match.h), several by Vectorscan (multi_match.h); a pattern of no
// bytes occurs at every position of every sector.
#ifndef PLATTERHUNT_SEARCH_STRING_SCAN_H_
#define PLATTERHUNT_SEARCH_STRING_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/geometry.h"
#include "search/keywords.h"
#include "search/match_tracker.h"
#include "search/report.h"

struct string_scan;

// Prepares the search for the patterns of `set` (finished), which must
// outlive the scan.  `own_engine_for_one`: search a single pattern with
// this program's own scan rather than Vectorscan.  Null, with the reason in
// `*error`, when the engine cannot be prepared.
string_scan* prepare_string_scan(const keyword_set& set, bool own_engine_for_one,
                                 std::string* error);

// Starts the stream: its first byte is the first byte of sector `first_lba`
// of a disk of `geometry`.  Call once, before the first piece.
void begin_string_scan(string_scan* scan, const disk_geometry& geometry, std::uint64_t first_lba);

// Scans the next `length` bytes of the stream (whole sectors), handing to
// `out` every find that no later byte can change.  `tracker` counts the
// report lines and notes that something was found.  The bytes need not stay
// where they are after the call.  False, with the reason, when the engine
// fails.
bool scan_tracks_for_string(string_scan* scan, const unsigned char* bytes, std::size_t length,
                            match_tracker* tracker, const report& out, std::string* error);

// Ends the stream where it stands (the end of the range, or the end of what
// could be read) and hands over every find not yet handed over.
bool finish_string_scan(string_scan* scan, match_tracker* tracker, const report& out,
                        std::string* error);

// Occurrences and sectors per keyword so far, indexed like the set's words.
const keyword_tally* string_scan_tallies(const string_scan* scan);

// Frees the scan (finished or not).
void free_string_scan(string_scan* scan);

#endif  // PLATTERHUNT_SEARCH_STRING_SCAN_H_
