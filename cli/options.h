// The command line: options, banner and usage.
#ifndef PLATTERHUNT_CLI_OPTIONS_H_
#define PLATTERHUNT_CLI_OPTIONS_H_

#include <cstdint>
#include <cstdio>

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
  bool encodings_given;  // search every keyword in these encodings (/ENCODINGS:)
  char encodings[kArgumentBufferSize];
  bool outdir_given;  // dump files go to a directory of their own (/OUTDIR:)
  char output_dir[kArgumentBufferSize];
  bool disks_given;   // list the disk table instead of searching (/DISKS)
  bool help_given;    // /HELP, /?, -h or --help
  bool lba_given;     // report lines give the sector's LBA too (/LBA)
  bool files_given;   // tie every find to its partition and file (/FILES)
  bool decode_given;  // also search what compressed containers hold (/DECODE)
  bool logical_given;  // also read the files as their file systems assemble them (/LOGICAL)
  bool report_given;  // also write a JSON Lines report (/REPORT:)
  char report_path[kArgumentBufferSize];
  bool html_given;  // also write a report to open in a browser (/HTML:)
  char html_path[kArgumentBufferSize];
  bool version_given;    // --version
  bool disk_path_given;  // an argument named the disk by its path
  char disk_path[4096];
};

// Whether a string search was asked for: a pattern, a keyword list or both.
bool string_search_given(const search_options& options);

// Fills `options` from argv[1..argc-1].  Returns 0, or the exit status 1
// after printing an "Error: " message on standard error.
//
// Each argument is, first to last:
//   a GNU-style long option ("--string=abc", "--string abc", "--dump");
//   the path of an existing file or block device: the disk to search, as a
//     disk table of one;
//   a name added since the first version that takes a value (/STRINGS:,
//     /OUTDIR:, /REPORT:, /HTML:, /ENCODINGS:) at its start: the rest of the argument is its
//     value, whatever it holds;
//   one of the six first names, recognised anywhere in the argument, in the
//     fixed order /DISK:, /STARTCYL:, /ENDCYL:, /STRING:, /DUMP, /MBRSIG;
//   a switch added since (/UTF16, /LBA, ...), the whole argument.
// Anything else is refused: as an unknown option when it looks like one,
// as a path that names no disk otherwise, quoted as it was typed.
int parse_options(int argc, char** argv, search_options* options);

void print_banner(std::FILE* out);

// The seven usage lines, then a line for each option added since, and for
// naming disks; `program_name` is argv[0] as the system passed it.  Asked
// for (help), also the ways of naming disks and the long options.
void print_usage(std::FILE* out, const char* program_name, bool asked_for);

// "platterhunt 1.0.1" and a newline.
void print_version(std::FILE* out);

#endif  // PLATTERHUNT_CLI_OPTIONS_H_
