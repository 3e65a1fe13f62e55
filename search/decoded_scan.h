// The search of one container's decoded data, as it arrives a piece at a
// time (container_decode.h): every occurrence of every pattern of the
// matcher, one that spans two pieces included, counted by pattern, and the
// first of each pattern kept with the decoded bytes around it.
#ifndef PLATTERHUNT_SEARCH_DECODED_SCAN_H_
#define PLATTERHUNT_SEARCH_DECODED_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "search/matcher.h"

// One occurrence kept: where it lies in the decoded data, and the decoded
// bytes around it (up to kContextBytes each side, fewer at the data's
// ends), at `context_at` in decoded_context_bytes.
struct decoded_match {
  std::uint32_t pattern;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t context_start;  // offset in the decoded data of the context's first byte
  std::uint32_t context_at;
  std::uint32_t context_length;
};

struct decoded_scan;

// A scan with `finder` (which must outlive it), keeping at most
// `kept_per_pattern` occurrences of each pattern.  Null, with the reason,
// when the matcher's working memory cannot be had.
decoded_scan* new_decoded_scan(const matcher& finder, std::uint32_t kept_per_pattern,
                               std::string* error);

// Starts the data of the next container (forgetting the last one's),
// keeping occurrences without a limit but the one per pattern.
void begin_decoded_data(decoded_scan* scan);

// From here to the end of the data: once `budget` occurrences of patterns
// [0, budgeted_patterns) are kept (the keywords', numbered before anything
// else the matcher looks for), each of those patterns keeps only its first.
void limit_kept(decoded_scan* scan, std::uint32_t budgeted_patterns, std::uint64_t budget);

// Searches the next `length` decoded bytes.  False, with the reason, when
// the matcher fails.
bool scan_decoded_piece(decoded_scan* scan, const unsigned char* bytes, std::size_t length,
                        std::string* error);

// The same for text taken from an XML document (xml_text.h), with a flag
// for each byte: only the occurrences that the document's own bytes do not
// show (markup or a reference within them) are counted and kept.  A scan
// takes its data one way or the other, from its beginning on.
bool scan_text_piece(decoded_scan* scan, const unsigned char* bytes, const unsigned char* flags,
                     std::size_t length, std::string* error);

// The data has ended: the occurrences near its end get their context.
void end_decoded_data(decoded_scan* scan);

// What the data held, once it has ended: the occurrences kept, by pattern
// and then by start; how many of each pattern there were in all (0 for a
// pattern not seen); the bytes their contexts point into.
const std::vector<decoded_match>& decoded_matches(const decoded_scan* scan);
std::uint64_t decoded_count(const decoded_scan* scan, std::uint32_t pattern);
const unsigned char* decoded_context_bytes(const decoded_scan* scan);

void free_decoded_scan(decoded_scan* scan);

#endif  // PLATTERHUNT_SEARCH_DECODED_SCAN_H_
