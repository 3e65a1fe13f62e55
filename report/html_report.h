// The report for people: one HTML file that opens in a browser without the
// network.  It holds the run's records exactly as the JSON report writes
// them (json_report.h), the bytes of the sectors with finds, and the page's
// own style and script (html_page.h), which draw from those records the
// summary, the tables per keyword, per file and per find, and a map of the
// disk with its partitions and finds.
//
// Everything taken from the disk reaches the page as data inside the JSON
// records, never as markup: the script puts it on the page as text, and the
// page's Content Security Policy runs no script but its own.
//
// The file is made when the run starts, with the rules of the JSON report's
// file (a new file, its owner's alone, made with the examiner's rights), and
// says there that its run has not finished; the page is written when the
// run ends, whichever way it ends.
#ifndef PLATTERHUNT_REPORT_HTML_REPORT_H_
#define PLATTERHUNT_REPORT_HTML_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/json_report.h"
#include "report/report.h"

// The sectors kept for the page's hex view, at most (8 MiB of them); the
// finds beyond are shown without their sector's bytes.
constexpr std::size_t kHtmlMaxSectors = 16384;

struct html_report_state {
  int fd;            // the page's file
  std::string path;  // its name, for messages
  // The run's records, written as the JSON report writes them to a file of
  // no name, and copied into the page at the end.
  json_report_state records;
  std::vector<std::uint64_t> sector_lbas;  // the kept sectors, in disk order
  std::vector<unsigned char> sector_bytes;  // kSectorSize of each
  std::uint64_t sectors_left_out;          // sectors with finds not kept
  bool written;      // the page is written
  int write_error;   // the first errno of a write that failed, or 0
};

// A report state for the run whose records `records` describes (a state
// from new_json_report, without a file).
html_report_state new_html_report(json_report_state records);

// Makes the page's file (`path`, relative to `directory` as for the JSON
// report) and the file of no name that holds the records until the end.
// Returns 0, or the exit status 1 after an "Error: " line.
int open_html_report(const std::string& path, const std::string& directory,
                     html_report_state* state);

// A report that writes to `state`, which must outlive it.
report make_html_report(html_report_state* state);

// Closes the page's file; says on a "Warning: " line when it could not be
// written in full.
void close_html_report(html_report_state* state);

// The page for `records` (JSON Lines) and the kept sectors: what
// close_html_report writes, for tests.
std::string html_page(const std::string& records, const html_report_state& state);

#endif  // PLATTERHUNT_REPORT_HTML_REPORT_H_
