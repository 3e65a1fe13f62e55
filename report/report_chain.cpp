/*
 * Passes each event of a run on to several reports, in the order they were added. The combined
 * report carries the chain as its state, so a caller drives it like a single one. Finds take a
 * longer path: the sector may be dumped first, and the outcome travels in the record passed on.
 */
#include "report/report_chain.h"

#include "report/sector_dump.h"

namespace {

report_chain* chain_of(void* state) { return static_cast<report_chain*>(state); }

void tell_disk_measured(void* state, const disk_description& disk) {
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.disk_measured(next.state, disk);
  }
}

void tell_search_started(void* state, const search_plan& plan) {
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.search_started(next.state, plan);
  }
}

void tell_found(void* state, const find_record& find) {
  report_chain* chain = chain_of(state);
  if (chain->stopped) return;
  // A copy, since `find` is const and the reports need the dump's outcome in it.
  find_record dumped = find;
  // Keyword finds only: a boot signature's sector is not saved.
  if (chain->dump_sectors && find.kind == find_kind::keyword) {
    dumped.dump_ordinal = find.ordinal;
    dumped.dump_error = dump_sector(find.ordinal, find.bytes.sector);
  }
  for (std::size_t i = 0; i < chain->count; ++i)
    chain->reports[i].found(chain->reports[i].state, dumped);
  // Another run numbers its files in the same directory: going on would
  // mix the two runs' files.
  if (dumped.dump_error == kDumpNameTaken) chain->stopped = true;
}

void tell_places_found(void* state, const places_found& places) {
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.places_found(next.state, places);
  }
}

void tell_search_ended(void* state, const search_end& end) {
  // Not held back by `stopped`, so the reports hear the end even after a taken dump name.
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.search_ended(next.state, end);
  }
}

}  // namespace

void chain_report(report_chain* chain, const report& next) {
  // `count` must start at 0; at 4 the chain stays unchanged, keeping the write within reports[0]
  // to reports[3].
  if (chain->count < kMaxChainedReports) chain->reports[chain->count++] = next;
}

report make_chained_report(report_chain* chain) {
  return report{chain,     tell_disk_measured, tell_search_started, tell_found, tell_places_found,
                tell_search_ended};
}
