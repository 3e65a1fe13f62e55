// The report for people: "Info: " lines on standard error, one per find.
// A dump file that could not be written (report_chain.h) is told on a
// "Warning: " line after its report line.  Text that comes from the
// evidence (file names, what a parser said) is printed escaped.
#ifndef PLATTERHUNT_REPORT_HUMAN_REPORT_H_
#define PLATTERHUNT_REPORT_HUMAN_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "report/place_keywords.h"
#include "report/report.h"

struct human_report_state {
  bool show_lba;  // each find's sector also as a logical block address
  // With /FILES: each file line says which keywords it holds (where the
  // search has more than one) and in which members of its containers.
  bool keywords_per_place = false;
  bool several_keywords = false;
  occurrence_words words;
};

// A report that tells through `state`, which must outlive it.
report make_human_report(human_report_state* state);

// A disk's size for people: "32.0 MiB (33554432 bytes)", or "300 bytes".
void format_disk_size(std::uint64_t bytes, char* text, std::size_t size);

#endif  // PLATTERHUNT_REPORT_HUMAN_REPORT_H_
