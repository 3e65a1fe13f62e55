// The reports of a run, told one after the other, with the dump files
// written first: every report then knows each line's dump file, and whether
// it could be written.
#ifndef PLATTERHUNT_REPORT_REPORT_CHAIN_H_
#define PLATTERHUNT_REPORT_REPORT_CHAIN_H_

#include <cstddef>

#include "report/report.h"

constexpr std::size_t kMaxChainedReports = 6;

struct report_chain {
  bool dump_sectors;  // write the sector of every keyword find to its dump file
  report reports[kMaxChainedReports];
  std::size_t count;
  // Set when a dump file's name was taken by another (kDumpNameTaken): the
  // find is told with it, then nothing more, and the run ends.
  bool stopped;
};

// Adds `next` to the end of the chain.
void chain_report(report_chain* chain, const report& next);

// A report that tells every report of `chain`, which must outlive it.
report make_chained_report(report_chain* chain);

#endif  // PLATTERHUNT_REPORT_REPORT_CHAIN_H_
