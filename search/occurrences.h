// The occurrences behind a report line: found again in the line's bytes, at
// the offsets in its sector where they start.  The scan counts; whoever
// needs every occurrence (a report for machines, the places of the finds)
// asks here, for the few sectors that have finds.
#ifndef PLATTERHUNT_SEARCH_OCCURRENCES_H_
#define PLATTERHUNT_SEARCH_OCCURRENCES_H_

#include <cstdint>
#include <vector>

#include "search/report.h"

// The offsets within the sector, ascending, of every occurrence of the
// find's pattern that starts in its sector.
std::vector<std::uint32_t> occurrence_offsets(const string_find& find);

#endif  // PLATTERHUNT_SEARCH_OCCURRENCES_H_
