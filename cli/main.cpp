#include <csignal>
#include <cstdio>

#include "cli/disk_list.h"
#include "cli/options.h"
#include "cli/run.h"
#include "passes/stop_signals.h"
#include "disk/physical_disk.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Under a file-size limit (ulimit -f) a dump write would otherwise kill
  // the run half-way, leaving a cut file and an unfinished report; ignored,
  // the write fails with EFBIG and is reported like any other dump failure.
  std::signal(SIGXFSZ, SIG_IGN);
  install_stop_handlers();
  search_options options;
  if (int status = parse_options(argc, argv, &options)) return status;
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "platterhunt";
  // Asked for, help and the version go to standard output, for a pager.
  if (options.version_given) {
    print_version(stdout);
    return 0;
  }
  if (options.help_given) {
    print_banner(stdout);
    print_usage(stdout, program, true);
    return 0;
  }
  print_banner(stderr);
  if (options.disk_path_given) name_disk_by_path(options.disk_path);
  if (options.disks_given) return list_disks(options.disk_path_given);
  if (!string_search_given(options) && !options.mbrsig_given) {
    print_usage(stderr, program, false);
    return 1;
  }
  return run_search(options, argc, argv);
}
