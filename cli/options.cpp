#include "cli/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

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
enum class later_option {
  none, strings, utf16, encodings, outdir, disks, help, lba, files, report, html, decode,
  logical
};

struct later_option_name {
  const char* name;
  later_option option;
};

constexpr later_option_name kLaterOptions[] = {
    {"/STRINGS:", later_option::strings}, {"/OUTDIR:", later_option::outdir},
    {"/REPORT:", later_option::report},   {"/HTML:", later_option::html},
    {"/UTF16", later_option::utf16},
    {"/ENCODINGS:", later_option::encodings},
    {"/DISKS", later_option::disks},      {"/LBA", later_option::lba},
    {"/FILES", later_option::files},      {"/HELP", later_option::help},
    {"/DECODE", later_option::decode},   {"/LOGICAL", later_option::logical},
    {"/?", later_option::help},           {"--HELP", later_option::help},
    {"-H", later_option::help},
};

// Names that take a value after a colon, without it: what people type when
// they put a space where the colon goes.
constexpr const char* kValueNames[] = {"/DISK",   "/STARTCYL", "/ENDCYL", "/STRING",
                                       "/STRINGS", "/OUTDIR",   "/REPORT", "/HTML",
                                       "/ENCODINGS"};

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

// The names added since that take a value own the rest of their argument.
bool takes_a_value(later_option option) {
  return option == later_option::strings || option == later_option::outdir ||
         option == later_option::report || option == later_option::html ||
         option == later_option::encodings;
}

// The first of the six first names that `upper` holds, or null.
const char* first_name_in(const char* upper) {
  for (const char* name : {"/DISK:", "/STARTCYL:", "/ENDCYL:", "/STRING:", "/DUMP", "/MBRSIG"})
    if (std::strstr(upper, name) != nullptr) return name;
  return nullptr;
}

// An argument that starts with a later switch and holds one of the six:
// the six are found anywhere, so "/UTF16/DUMP" would turn into /DUMP.
int refuse_two_names(const char* argument, const char* upper) {
  std::size_t name_length = 0;
  const later_option later = later_option_at_start(upper, &name_length);
  if (later == later_option::none || takes_a_value(later)) return 0;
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
    case later_option::html:
      std::memcpy(options->html_path, argument + name_length,
                  std::strlen(argument + name_length) + 1);
      options->html_given = true;
      return 0;
    case later_option::encodings:
      std::memcpy(options->encodings, argument + name_length,
                  std::strlen(argument + name_length) + 1);
      options->encodings_given = true;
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
    case later_option::decode:
      if (upper[name_length] != '\0') break;
      options->decode_given = true;
      return 0;
    case later_option::logical:
      if (upper[name_length] != '\0') break;
      options->logical_given = true;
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

namespace {

// The names of the original six, applied to `argument` whose upper-case copy
// is `upper`; false when it holds none of them.  Returns through `*status`
// 0 or the exit status 1 after an "Error: " message.
bool apply_first_names(const char* argument, const char* upper, search_options* options,
                       cylinder_option_state* start_state, cylinder_option_state* end_state,
                       int* status) {
  *status = 0;
  // The names are looked for anywhere in the argument, in this fixed
  // order, and the first one found decides what the argument is.
  const char* at = nullptr;
  if ((at = std::strstr(upper, "/DISK:")) != nullptr) {
    const char designator = at[6];
    options->disk_designator[0] = designator;
    options->disk_designator[1] = designator == '\0' ? '\0' : ':';
    options->disk_designator[2] = '\0';
  } else if ((at = std::strstr(upper, "/STARTCYL:")) != nullptr) {
    apply_cylinder_option(at + 10, argument, &options->start_cylinder, &options->start_given,
                          start_state);
  } else if ((at = std::strstr(upper, "/ENDCYL:")) != nullptr) {
    apply_cylinder_option(at + 8, argument, &options->end_cylinder, &options->end_given,
                          end_state);
  } else if ((at = std::strstr(upper, "/STRING:")) != nullptr) {
    if (options->mbrsig_given) {
      *status = fail_incompatible("/STRING");
      return true;
    }
    // The copy only locates the name: the pattern keeps its case.
    const char* value = argument + (at - upper) + 8;
    const std::size_t value_length = std::strlen(value);
    std::memcpy(options->pattern, value, value_length + 1);
    options->pattern_length = static_cast<std::uint32_t>(value_length);
    options->string_given = true;
  } else if (std::strstr(upper, "/DUMP") != nullptr) {
    options->dump_sectors = true;
  } else if (std::strstr(upper, "/MBRSIG") != nullptr) {
    if (options->string_given) {
      *status = fail_incompatible("/STRING");
    } else if (options->strings_given) {
      *status = fail_incompatible("/STRINGS");
    } else {
      options->mbrsig_given = true;
      options->pattern[0] = 0x55;
      options->pattern[1] = 0xAA;
      options->pattern[2] = 0;
      options->pattern_length = 2;
    }
  } else {
    return false;
  }
  return true;
}

// Whether `argument` is the path of a file or block device: the disk to
// search.
bool names_a_disk(const char* argument) {
  struct stat info;
  return stat(argument, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

int take_disk_path(const char* argument, search_options* options) {
  if (options->disk_path_given) {
    std::fprintf(stderr,
                 "Error: Two disks named, %s and %s: search one at a time (or name them in "
                 "PLATTERHUNT_DISKS and choose with /DISK:n)\n",
                 options->disk_path, argument);
    return 1;
  }
  if (std::strlen(argument) >= sizeof options->disk_path) {
    std::fprintf(stderr, "Error: Path longer than %zu characters: %s\n",
                 sizeof options->disk_path - 1, argument);
    return 1;
  }
  std::snprintf(options->disk_path, sizeof options->disk_path, "%s", argument);
  options->disk_path_given = true;
  return 0;
}

// An argument that is meant as an option: empty, one word ("/FOO",
// "-DUMP", "/STRING"), or holding an option's name ("x/UTF16"), rather
// than a path with a directory or an extension in it.
bool looks_like_an_option(const char* argument, const char* upper) {
  if (argument[0] == '\0') return true;
  for (const later_option_name& entry : kLaterOptions)
    if (entry.name[0] == '/' && std::strstr(upper, entry.name) != nullptr) return true;
  if (argument[0] != '/' && argument[0] != '-') return false;
  return std::strpbrk(argument + 1, "/.") == nullptr;
}

// Why `argument`, meant as the disk, is none (quoted as typed).
int refuse_as_disk(const char* argument) {
  struct stat info;
  if (stat(argument, &info) == 0)
    std::fprintf(stderr,
                 "Error: \"%s\" is %s, not a disk or a disk image: name the image file or the "
                 "device, or list disks in PLATTERHUNT_DISKS\n",
                 argument, S_ISDIR(info.st_mode) ? "a directory" : "not a regular file");
  else
    std::fprintf(stderr,
                 "Error: \"%s\" is neither an option nor a file: %s; name a disk by the path "
                 "of its image or device (platterhunt /STRING:word /cases/disk.img), or list "
                 "disks in PLATTERHUNT_DISKS and choose one with /DISK:n\n",
                 argument, std::strerror(errno));
  return 1;
}

// An argument that is nothing: an unknown option (named as the original
// options name it, upper-cased), or a path that names no disk.
int refuse_unknown(const char* argument, const char* upper) {
  // Something that is there (/tmp, /dev/null) is named as a disk, however
  // much it looks like an option; a lone "/" stays the unknown option it
  // always was.
  struct stat info;
  const bool exists = std::strlen(argument) > 1 && stat(argument, &info) == 0;
  if (!exists && looks_like_an_option(argument, upper)) {
    std::fprintf(stderr, "Error: Unknown option %s\n", upper);
    hint_missing_colon(upper);
    return 1;
  }
  return refuse_as_disk(argument);
}

// GNU-style long options: each stands for one of the options above.
struct long_option {
  const char* name;
  bool value;      // takes a value: --name=VALUE or --name VALUE
  const char* as;  // the option it stands for, with its value appended
};

constexpr long_option kLongOptions[] = {
    {"--string", true, "/STRING:"},   {"--strings", true, "/STRINGS:"},
    {"--disk", true, "/DISK:"},       {"--start-cyl", true, "/STARTCYL:"},
    {"--end-cyl", true, "/ENDCYL:"},  {"--report", true, "/REPORT:"},
    {"--html", true, "/HTML:"},
    {"--outdir", true, "/OUTDIR:"},   {"--dump", false, "/DUMP"},
    {"--mbrsig", false, "/MBRSIG"},   {"--utf16", false, "/UTF16"},
    {"--encodings", true, "/ENCODINGS:"},
    {"--lba", false, "/LBA"},         {"--files", false, "/FILES"},
    {"--decode", false, "/DECODE"},   {"--logical", false, "/LOGICAL"},
    {"--disks", false, "/DISKS"},     {"--help", false, "/HELP"},
    {"--version", false, nullptr},
};

bool same_name(const char* a, const char* b, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The long option `argument` names, with its value (from the argument, or
// the next one, taken from `*next`); null when it names none.
const long_option* find_long_option(const char* argument, std::string* value, bool* has_value) {
  const char* equals = std::strchr(argument, '=');
  const std::size_t length =
      equals != nullptr ? static_cast<std::size_t>(equals - argument) : std::strlen(argument);
  for (const long_option& option : kLongOptions) {
    if (std::strlen(option.name) != length || !same_name(argument, option.name, length)) continue;
    *has_value = equals != nullptr;
    if (equals != nullptr) *value = equals + 1;
    return &option;
  }
  return nullptr;
}

}  // namespace

int parse_options(int argc, char** argv, search_options* options) {
  std::memset(options, 0, sizeof *options);
  std::memcpy(options->disk_designator, "1:", 3);
  cylinder_option_state start_state{false, nullptr};
  cylinder_option_state end_state{false, nullptr};
  // What a long option stands for, kept for the messages that quote it.
  std::vector<std::string> translated;
  translated.reserve(static_cast<std::size_t>(argc));

  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Past "--" every argument is the disk, whatever it looks like.
    if (std::strcmp(argument, "--") == 0) {
      for (++i; i < argc; ++i) {
        if (!names_a_disk(argv[i])) return refuse_as_disk(argv[i]);
        if (int status = take_disk_path(argv[i], options)) return status;
      }
      break;
    }
    if (std::strncmp(argument, "--", 2) == 0 && argument[2] != '\0') {
      // As typed: "--string=" is longer than the "/STRING:" it stands for.
      if (std::strlen(argument) >= static_cast<std::size_t>(kArgumentBufferSize)) {
        std::fprintf(stderr, "Error: Argument longer than %d characters: %s\n",
                     kArgumentBufferSize - 1, argument);
        return 1;
      }
      std::string value;
      bool has_value = false;
      const long_option* option = find_long_option(argument, &value, &has_value);
      if (option == nullptr) {
        std::fprintf(stderr, "Error: Unknown option %s (the options are listed by --help)\n",
                     argument);
        return 1;
      }
      if (option->as == nullptr) {
        options->version_given = true;
        continue;
      }
      if (option->value && !has_value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "Error: %s takes a value: %s=VALUE\n", option->name,
                       option->name);
          return 1;
        }
        value = argv[++i];
      } else if (!option->value && has_value) {
        std::fprintf(stderr, "Error: %s takes no value\n", option->name);
        return 1;
      }
      translated.push_back(std::string(option->as) + value);
      argument = translated.back().c_str();
    } else if (names_a_disk(argument)) {
      if (int status = take_disk_path(argument, options)) return status;
      continue;
    }
    const std::size_t length = std::strlen(argument);
    if (length >= static_cast<std::size_t>(kArgumentBufferSize)) {
      std::fprintf(stderr, "Error: Argument longer than %d characters: %s\n",
                   kArgumentBufferSize - 1, argument);
      return 1;
    }
    char upper[kArgumentBufferSize];
    std::memcpy(upper, argument, length + 1);
    fold_to_upper(upper);

    // A name added since that takes a value owns the rest of its argument:
    // a path with /dump in it is a path.
    std::size_t name_length = 0;
    if (takes_a_value(later_option_at_start(upper, &name_length))) {
      if (apply_later_option(argument, upper, options) != 0) return 1;
      continue;
    }
    if (first_name_in(upper) != nullptr && refuse_two_names(argument, upper) != 0) return 1;
    int status = 0;
    if (apply_first_names(argument, upper, options, &start_state, &end_state, &status)) {
      if (status != 0) return status;
      continue;
    }
    if (later_option_at_start(upper, &name_length) != later_option::none) {
      if (apply_later_option(argument, upper, options) != 0) return 1;
      continue;
    }
    return refuse_unknown(argument, upper);
  }
  if (int status = refuse_unconverted(start_state)) return status;
  return refuse_unconverted(end_state);
}

bool string_search_given(const search_options& options) {
  return options.string_given || options.strings_given;
}

void print_banner(std::FILE* out) {
  std::fprintf(out,
               "Platterhunt filesystems %s - raw disk surface search, "
               "read-only\n",
               kVersion);
}

void print_version(std::FILE* out) { std::fprintf(out, "platterhunt %s\n", kVersion); }

void print_usage(std::FILE* out, const char* program_name, bool asked_for) {
  std::fprintf(out,
               "%s /STRING:string [/DISK:n /STARTCYL:n /ENDCYL:m "
               "/DUMP:filename]\n",
               program_name);
  std::fputs("\twhere:\n\t\"string\" is the case insensitive string to search for\n", out);
  std::fputs("\t/DISK:n is the physical disk number to search (default 1)\n", out);
  std::fputs("\t/STARTCYL:n is the start cylinder for the search (default 0)\n", out);
  std::fputs("\t/ENDCYL:m is the end cylinder for the search (default is last cylinder)\n", out);
  std::fputs("\t/DUMP create files (one per sector) containing the data\n", out);
  std::fputs("\t/MBRSIG search for 0x55AA MBR signatures\n", out);
  std::fputs(
      "\t/STRINGS:file searches for every keyword of file, one per line (UTF-8), in one pass\n"
      "\t/UTF16 also searches every keyword as UTF-16LE text, the way Windows saves it\n"
      "\t/ENCODINGS:list searches every keyword in each encoding of list, one pass:\n"
      "\t\tutf-8, utf-16le, utf-16be, windows-1252 (cp1252), windows-1250, windows-1251,\n"
      "\t\twindows-1253, iso-8859-1 (latin1), cp437, cp850\n"
      "\tWith /STRINGS:, /UTF16 or /ENCODINGS: every letter matches in any case, composed or\n"
      "\t\tdecomposed, by Unicode case folding (a German sharp s finds SS)\n"
      "\t/DUMP writes s0000001.sec, s0000002.sec, ... in the current directory; the text\n"
      "\t\tafter /DUMP is ignored\n"
      "\t/OUTDIR:dir puts the dump files in dir instead (made when missing), and a /REPORT:\n"
      "\t\tfile given by a relative path\n"
      "\t/LBA gives each find's sector as a logical block address too\n"
      "\t/FILES ties every find to its partition and file, and lists the files at the end\n"
      "\t/DECODE also searches the text inside gzip members and zip archives (documents\n"
      "\t\tof Office, OpenDocument, ...), PDF streams, bzip2 and xz streams and mail's\n"
      "\t\tMIME parts wherever they start, live, deleted or unallocated\n"
      "\t/LOGICAL also reads every file as its file system assembles it (fragments in\n"
      "\t\torder, NTFS compression undone, data inside MFT entries, named streams) and\n"
      "\t\ttells what only the files show\n"
      "\t/REPORT:file also writes every find to file as JSON Lines, for scripts\n"
      "\t/HTML:file also writes a report to open in a browser: tables of the keywords,\n"
      "\t\tfiles and finds, and a map of the disk (its partitions with /FILES)\n"
      "\t/DISKS lists the disks that can be searched, and searches none\n"
      "\t/HELP, /?, -h or --help shows this text\n"
      "\tDisks: PLATTERHUNT_DISKS=PATH[@CYLINDERS/HEADS/SECTORS]:... names block devices and\n"
      "\t\timage files (raw, split raw .001, E01, qcow2, VMDK, VHD, VHDX); without it the\n"
      "\t\tdisks are the machine's whole disks, disk 1 the first\n"
      "\tUnder sudo, root is given up as soon as the disk is open\n",
      out);
  if (!asked_for) return;
  std::fputs(
      "\tThe path of an image file or a device names the disk to search on its own:\n"
      "\t\tplatterhunt /STRING:word /cases/disk.img\n"
      "\t/REPORT:- writes the JSON Lines to standard output\n"
      "\tLong options: --string=TEXT, --strings=FILE, --disk=N, --start-cyl=N, --end-cyl=N,\n"
      "\t\t--dump, --mbrsig, --utf16, --encodings=LIST, --lba, --files, --decode, --logical,\n"
      "\t\t--report=FILE, --html=FILE, --outdir=DIR, --disks, --help, --version (a value\n"
      "\t\talso as the next argument: --string TEXT)\n"
      "\t-- ends the options: every argument after it is the disk\n",
      out);
}
