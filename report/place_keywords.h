// Which keywords each place holds (a file, a file's slack, unallocated
// space, ...), how many times each, and inside which members of its
// containers: what an examiner asks of a file once the finds are placed.
// The reports note each occurrence's keyword and container chain as the
// finds are told, and count them by place when the places come.
#ifndef PLATTERHUNT_REPORT_PLACE_KEYWORDS_H_
#define PLATTERHUNT_REPORT_PLACE_KEYWORDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/place.h"
#include "search/find.h"

// Per occurrence, in the order the finds gave them (as places_found numbers
// them): its keyword and the chain of containers it was decoded from.
struct occurrence_words {
  std::vector<const keyword*> keyword_of;  // null for a boot signature
  std::vector<std::uint32_t> chain_of;     // into `chains`; 0 is no container
  std::vector<std::string> chains{""};     // member names as stored, " > " between
  std::map<std::string, std::uint32_t> chain_ids{{"", 0}};
};

// Notes the occurrences of `find`.
void note_occurrence_words(occurrence_words* words, const find_record& find);

struct keyword_count {
  const keyword* word;
  std::uint64_t occurrences;
};

struct member_keywords {
  std::string chain;  // as stored: evidence, to be escaped when told
  std::vector<keyword_count> keywords;
};

// One place's keywords, in keyword order, and those of each container
// member in it, in the order of the chains' first occurrences.
struct place_keywords {
  std::vector<keyword_count> keywords;
  std::vector<member_keywords> members;
};

// The keywords of every place of `places` (indexed like places.places).
std::vector<place_keywords> keywords_by_place(const occurrence_words& words,
                                              const places_found& places);

#endif  // PLATTERHUNT_REPORT_PLACE_KEYWORDS_H_
