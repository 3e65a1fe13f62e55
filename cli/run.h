// The run: open the disk, settle the cylinder range, read every track of it
// in order and hand each one to the scanner of the chosen mode.
#ifndef PLATTERHUNT_CLI_RUN_H_
#define PLATTERHUNT_CLI_RUN_H_

#include <cstdint>

#include "cli/options.h"

// Bytes offered to each track read: sectors_per_track * 512, plus one when
// the low 16 bits of that product are all zero (65537 for 128 sectors).
std::uint32_t compute_track_bytes(std::uint16_t sectors_per_track);

// Returns the exit status: 0 when something was found, 1 for a disk, geometry
// or range error and when nothing was found, -1 when a track read failed.
// `argc` and `argv` are the program's, for the JSON report.
int run_search(const search_options& options, int argc, char** argv);

#endif  // PLATTERHUNT_CLI_RUN_H_
