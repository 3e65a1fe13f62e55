// The command line: options, banner and usage.
#ifndef PLATTERHUNT_CLI_OPTIONS_H_
#define PLATTERHUNT_CLI_OPTIONS_H_

#include <cstdint>

// Arguments are examined in a working copy of this many bytes, terminator
// included; longer arguments are refused.
constexpr int kArgumentBufferSize = 256;

struct search_options {
  char disk_designator[3];  // one character, ':', NUL: "1:" by default
  std::int32_t start_cylinder;
  bool start_given;
  std::int32_t end_cylinder;
  bool end_given;
  unsigned char pattern[kArgumentBufferSize];  // NUL-terminated
  std::uint32_t pattern_length;
  bool string_given;
  bool mbrsig_given;
  bool dump_sectors;
  // Options added since the first version.
  bool strings_given;  // a keyword list was named (/STRINGS:)
  char keyword_list_path[kArgumentBufferSize];
  bool utf16_given;   // also search the UTF-16LE form of every keyword (/UTF16)
  bool outdir_given;  // dump files go to a directory of their own (/OUTDIR:)
  char output_dir[kArgumentBufferSize];
  bool disks_given;   // list the disk table instead of searching (/DISKS)
  bool help_given;    // /HELP, /?, -h or --help
  bool lba_given;     // report lines give the sector's LBA too (/LBA)
  bool files_given;   // tie every find to its partition and file (/FILES)
  bool report_given;  // also write a JSON Lines report (/REPORT:)
  char report_path[kArgumentBufferSize];
};

// Whether a string search was asked for: a pattern, a keyword list or both.
bool string_search_given(const search_options& options);

// Fills `options` from argv[1..argc-1].  Returns 0, or the exit status 1
// after printing an "Error: " message on standard error.
//
// The six first names are recognised anywhere in an argument, in the fixed
// order /DISK:, /STARTCYL:, /ENDCYL:, /STRING:, /DUMP, /MBRSIG.  Names added
// since are recognised only at the start of an argument that holds none of
// those six; one that holds both is refused, so that a path such as
// /STRINGS:/cases/dump/words.txt is never silently taken for /DUMP.
int parse_options(int argc, char** argv, search_options* options);

void print_banner();

// The seven usage lines, then a line for each option added since, and for
// naming disks; `program_name` is argv[0] as the system passed it.
void print_usage(const char* program_name);

#endif  // PLATTERHUNT_CLI_OPTIONS_H_
