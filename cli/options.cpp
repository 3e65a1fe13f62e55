#include "cli/options.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char kVersion[] = PLATTERHUNT_VERSION;

void fold_to_upper(char* text) {
  for (; *text != '\0'; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal number: leading white space and a sign accepted,
// conversion stops at the first non-digit.  False when there is no digit or
// the value does not fit 32 bits.
bool convert_cylinder(const char* text, std::int32_t* value) {
  while (is_c_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  std::int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > static_cast<std::int64_t>(INT32_MAX) + 1) return false;
  }
  std::int64_t result = negative ? -magnitude : magnitude;
  if (result > INT32_MAX || result < INT32_MIN) return false;
  *value = static_cast<std::int32_t>(result);
  return true;
}

// Tracks a cylinder option that was given but whose values never converted,
// so that it can be refused once the whole command line has been seen.
struct cylinder_option_state {
  bool converted;
  const char* bad_argument;  // last argument that did not convert
};

void apply_cylinder_option(const char* value_text, const char* argument, std::int32_t* value,
                           bool* given, cylinder_option_state* state) {
  *given = true;
  if (convert_cylinder(value_text, value))
    state->converted = true;
  else
    state->bad_argument = argument;
}

int refuse_unconverted(const cylinder_option_state& state) {
  if (state.converted || state.bad_argument == nullptr) return 0;
  std::fprintf(stderr, "Error: Cylinder number expected in %s\n", state.bad_argument);
  return 1;
}

// `other` is "/STRING" or "/STRINGS", whichever met /MBRSIG.
int fail_incompatible(const char* other) {
  std::fprintf(stderr, "Error: /MBRSIG incompatible with %s\n", other);
  return 1;
}

// The names recognised since the first version, each only at the start of
// an argument.
enum class later_option { none, strings, utf16, outdir, disks, help, lba, files, report };

struct later_option_name {
  const char* name;
  later_option option;
};

constexpr later_option_name kLaterOptions[] = {
    {"/STRINGS:", later_option::strings}, {"/OUTDIR:", later_option::outdir},
    {"/REPORT:", later_option::report},   {"/UTF16", later_option::utf16},
    {"/DISKS", later_option::disks},      {"/LBA", later_option::lba},
    {"/FILES", later_option::files},      {"/HELP", later_option::help},
    {"/?", later_option::help},           {"--HELP", later_option::help},
    {"-H", later_option::help},
};

// Names that take a value after a colon, without it: what people type when
// they put a space where the colon goes.
constexpr const char* kValueNames[] = {"/DISK",    "/STARTCYL", "/ENDCYL", "/STRING",
                                       "/STRINGS", "/OUTDIR",   "/REPORT"};

// Says so when `upper` is a name that takes a value, without its colon.
void hint_missing_colon(const char* upper) {
  for (const char* name : kValueNames) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(upper, name, length) != 0) continue;
    const char next = upper[length];
    if (next != '\0' && next != '=' && next != ' ') continue;
    std::fprintf(stderr,
                 "Error: %s takes its value after a colon, in the same argument: %s:VALUE\n", name,
                 name);
    return;
  }
}

// The later option that `upper` starts with, and its name's length.
later_option later_option_at_start(const char* upper, std::size_t* name_length) {
  for (const later_option_name& entry : kLaterOptions) {
    const std::size_t length = std::strlen(entry.name);
    if (std::strncmp(upper, entry.name, length) == 0) {
      *name_length = length;
      return entry.option;
    }
  }
  return later_option::none;
}

// The first of the six first names that `upper` holds, or null.
const char* first_name_in(const char* upper) {
  for (const char* name : {"/DISK:", "/STARTCYL:", "/ENDCYL:", "/STRING:", "/DUMP", "/MBRSIG"})
    if (std::strstr(upper, name) != nullptr) return name;
  return nullptr;
}

// An argument that starts with a later name and holds one of the six: the
// six are found anywhere, so a path with /dump in it would turn into /DUMP.
int refuse_two_names(const char* argument, const char* upper) {
  std::size_t name_length = 0;
  const later_option later = later_option_at_start(upper, &name_length);
  if (later == later_option::none) return 0;
  std::fprintf(stderr,
               "Error: %s holds the option name %s as well: give each option as an argument "
               "of its own, and a path without an option name in it\n",
               argument, first_name_in(upper));
  return 1;
}

int apply_later_option(const char* argument, const char* upper, search_options* options) {
  std::size_t name_length = 0;
  switch (later_option_at_start(upper, &name_length)) {
    case later_option::strings: {
      if (options->mbrsig_given) return fail_incompatible("/STRINGS");
      // The copy only locates the name: the path keeps its case.
      std::memcpy(options->keyword_list_path, argument + name_length,
                  std::strlen(argument + name_length) + 1);
      options->strings_given = true;
      return 0;
    }
    case later_option::outdir:
      std::memcpy(options->output_dir, argument + name_length,
                  std::strlen(argument + name_length) + 1);
      options->outdir_given = true;
      return 0;
    case later_option::report:
      std::memcpy(options->report_path, argument + name_length,
                  std::strlen(argument + name_length) + 1);
      options->report_given = true;
      return 0;
    case later_option::utf16:
      if (upper[name_length] != '\0') break;
      options->utf16_given = true;
      return 0;
    case later_option::lba:
      if (upper[name_length] != '\0') break;
      options->lba_given = true;
      return 0;
    case later_option::files:
      if (upper[name_length] != '\0') break;
      options->files_given = true;
      return 0;
    case later_option::disks:
      if (upper[name_length] != '\0') break;
      options->disks_given = true;
      return 0;
    case later_option::help:
      if (upper[name_length] != '\0') break;
      options->help_given = true;
      return 0;
    case later_option::none:
      break;
  }
  std::fprintf(stderr, "Error: Unknown option %s\n", upper);
  hint_missing_colon(upper);
  return 1;
}

}  // namespace

int parse_options(int argc, char** argv, search_options* options) {
  std::memset(options, 0, sizeof *options);
  std::memcpy(options->disk_designator, "1:", 3);
  cylinder_option_state start_state{false, nullptr};
  cylinder_option_state end_state{false, nullptr};

  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    const std::size_t length = std::strlen(argument);
    if (length >= static_cast<std::size_t>(kArgumentBufferSize)) {
      std::fprintf(stderr, "Error: Argument longer than %d characters: %s\n",
                   kArgumentBufferSize - 1, argument);
      return 1;
    }
    char upper[kArgumentBufferSize];
    std::memcpy(upper, argument, length + 1);
    fold_to_upper(upper);

    // The names are looked for anywhere in the argument, in this fixed
    // order, and the first one found decides what the argument is.
    const char* at = nullptr;
    if (first_name_in(upper) != nullptr && refuse_two_names(argument, upper) != 0) return 1;
    if ((at = std::strstr(upper, "/DISK:")) != nullptr) {
      const char designator = at[6];
      options->disk_designator[0] = designator;
      options->disk_designator[1] = designator == '\0' ? '\0' : ':';
      options->disk_designator[2] = '\0';
    } else if ((at = std::strstr(upper, "/STARTCYL:")) != nullptr) {
      apply_cylinder_option(at + 10, argument, &options->start_cylinder, &options->start_given,
                            &start_state);
    } else if ((at = std::strstr(upper, "/ENDCYL:")) != nullptr) {
      apply_cylinder_option(at + 8, argument, &options->end_cylinder, &options->end_given,
                            &end_state);
    } else if ((at = std::strstr(upper, "/STRING:")) != nullptr) {
      if (options->mbrsig_given) return fail_incompatible("/STRING");
      // The copy only locates the name: the pattern keeps its case.
      const char* value = argument + (at - upper) + 8;
      const std::size_t value_length = std::strlen(value);
      std::memcpy(options->pattern, value, value_length + 1);
      options->pattern_length = static_cast<std::uint32_t>(value_length);
      options->string_given = true;
    } else if (std::strstr(upper, "/DUMP") != nullptr) {
      options->dump_sectors = true;
    } else if (std::strstr(upper, "/MBRSIG") != nullptr) {
      if (options->string_given) return fail_incompatible("/STRING");
      if (options->strings_given) return fail_incompatible("/STRINGS");
      options->mbrsig_given = true;
      options->pattern[0] = 0x55;
      options->pattern[1] = 0xAA;
      options->pattern[2] = 0;
      options->pattern_length = 2;
    } else if (apply_later_option(argument, upper, options) != 0) {
      return 1;
    }
  }
  if (int status = refuse_unconverted(start_state)) return status;
  return refuse_unconverted(end_state);
}

bool string_search_given(const search_options& options) {
  return options.string_given || options.strings_given;
}

void print_banner() {
  std::fprintf(stderr,
               "Platterhunt filesystems %s - raw disk surface search, "
               "read-only\n",
               kVersion);
}

void print_usage(const char* program_name) {
  std::fprintf(stderr,
               "%s /STRING:string [/DISK:n /STARTCYL:n /ENDCYL:m "
               "/DUMP:filename]\n",
               program_name);
  std::fputs("\twhere:\n\t\"string\" is the case insensitive string to search for\n", stderr);
  std::fputs("\t/DISK:n is the physical disk number to search (default 1)\n", stderr);
  std::fputs("\t/STARTCYL:n is the start cylinder for the search (default 0)\n", stderr);
  std::fputs("\t/ENDCYL:m is the end cylinder for the search (default is last cylinder)\n", stderr);
  std::fputs("\t/DUMP create files (one per sector) containing the data\n", stderr);
  std::fputs("\t/MBRSIG search for 0x55AA MBR signatures\n", stderr);
  std::fputs(
      "\t/STRINGS:file searches for every keyword of file, one per line (UTF-8), in one pass\n"
      "\t/UTF16 also searches every keyword as UTF-16LE text, the way Windows saves it\n"
      "\t/DUMP writes s0000001.sec, s0000002.sec, ... in the current directory; the text\n"
      "\t\tafter /DUMP is ignored\n"
      "\t/OUTDIR:dir puts the dump files in dir instead (made when missing), and a /REPORT:\n"
      "\t\tfile given by a relative path\n"
      "\t/LBA gives each find's sector as a logical block address too\n"
      "\t/FILES ties every find to its partition and file, and lists the files at the end\n"
      "\t/REPORT:file also writes every find to file as JSON Lines, for scripts\n"
      "\t/DISKS lists the disks that can be searched, and searches none\n"
      "\t/HELP, /?, -h or --help shows this text\n"
      "\tDisks: PLATTERHUNT_DISKS=PATH[@CYLINDERS/HEADS/SECTORS]:... names block devices and\n"
      "\t\timage files (raw, split raw .001, E01, qcow2, VMDK, VHD, VHDX); without it the\n"
      "\t\tdisks are the machine's whole disks, disk 1 the first\n"
      "\tUnder sudo, root is given up as soon as the disk is open\n",
      stderr);
}
