/*
 * Fans each event of a search out to several reports, so that the run needs to know only one. The
 * report handed out has the chain itself as its state, and each function here casts that state
 * back and calls the same function of the chained reports in the order they were added. String
 * finds take a detour: their sector is dumped first, and the reports then see the outcome.
 */
#include "search/report_chain.h"

#include "search/sector_dump.h"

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

// Works on a copy, as the find is const: the dump is written once, before the loop, so that all
// reports tell the same number and error. The line that stops the chain is still told; only later
// finds are dropped, while the closing events still go through.
void tell_string_found(void* state, const string_find& find) {
  report_chain* chain = chain_of(state);
  if (chain->stopped) return;
  string_find dumped = find;
  if (chain->dump_sectors) {
    dumped.dump_ordinal = find.ordinal;
    dumped.dump_error = dump_sector(find.ordinal, find.bytes.sector);
  }
  for (std::size_t i = 0; i < chain->count; ++i)
    chain->reports[i].string_found(chain->reports[i].state, dumped);
  // Another run numbers its files in the same directory: going on would
  // mix the two runs' files.
  if (dumped.dump_error == kDumpNameTaken) chain->stopped = true;
}

void tell_signature_found(void* state, const signature_find& find) {
  if (chain_of(state)->stopped) return;
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.signature_found(next.state, find);
  }
}

void tell_track_failed(void* state, const track_failure& failure) {
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.track_failed(next.state, failure);
  }
}

void tell_places_found(void* state, const places_found& places) {
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.places_found(next.state, places);
  }
}

void tell_search_finished(void* state, const search_verdict& verdict) {
  for (std::size_t i = 0; i < chain_of(state)->count; ++i) {
    const report& next = chain_of(state)->reports[i];
    next.search_finished(next.state, verdict);
  }
}

}  // namespace

// A report that comes when the chain is full is not added.
void chain_report(report_chain* chain, const report& next) {
  if (chain->count < kMaxChainedReports) chain->reports[chain->count++] = next;
}

// The functions are matched to the fields of report by position, so their order must follow that
// struct. The chain is pointed to, not copied, and must outlive the result.
report make_chained_report(report_chain* chain) {
  return report{chain,
                tell_disk_measured,
                tell_search_started,
                tell_string_found,
                tell_signature_found,
                tell_track_failed,
                tell_search_finished,
                tell_places_found};
}
