/*
 * Turns the keyword options of the command line into a finished keyword set and tells the user
 * what was refused or left out. gather_keywords drives it: plan_of settles folding and encodings,
 * then the single keyword and the lines of the list file go into one set, and finish_keyword_set
 * completes it once all of them are in. A step that fails prints an "Error: " line and gives 1,
 * which is passed straight up as the exit status. Warnings do not stop the work.
 */
#include "cli/keyword_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/examiner_rights.h"
#include "base/printable.h"

namespace {

// Reads the whole file at `path` (a pipe too, as `<(...)` gives).  0, or an
// errno value; EFBIG for a file too large to be a list.
int read_whole_file(const char* path, std::vector<unsigned char>* text) {
  // With the examiner's rights: a list they may not read is refused.
  int fd = -1;
  if (const int error = open_as_examiner(AT_FDCWD, path, O_RDONLY | O_NOCTTY, 0, &fd)) return error;
  struct stat info;
  int error = fstat(fd, &info) != 0 ? errno : 0;
  // Opening a directory to read can succeed, so it is turned away here with its own reason.
  if (error == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
  unsigned char chunk[65536];
  while (error == 0) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    // Counted as the bytes come, since a pipe has no size to ask for: 33554432 bytes are still
    // taken, one more gives EFBIG.
    if (static_cast<long>(text->size()) + got > kMaxKeywordListBytes)
      error = EFBIG;
    else
      text->insert(text->end(), chunk, chunk + got);
  }
  close(fd);
  return error;
}

// Keywords must be UTF-8 to be searched in another encoding.
bool needs_utf8(const search_options& options) {
  // A list on its own does not ask for it.
  return options.utf16_given || options.encodings_given;
}

// With /UTF16 given as well, the general words for the problem are used.
const char* problem_words(keyword_problem problem, const search_options& options) {
  if (problem == keyword_problem::not_utf8 && !options.utf16_given)
    return "not UTF-8 text, which /ENCODINGS: needs";
  return keyword_problem_text(problem);
}

int refuse_list(const search_options& options, std::uint32_t line, keyword_problem problem) {
  const char* path = options.keyword_list_path;
  if (line == 0)
    console_printf("Error: Keyword list %s: %s\n", path, problem_words(problem, options));
  else
    console_printf("Error: Keyword list %s line %u: %s\n", path, line,
                   problem_words(problem, options));
  return 1;
}

// One warning for every line whose keyword lost blanks around it, the
// first ten of them named.
void warn_trimmed(const char* path, const std::vector<std::uint32_t>& lines) {
  constexpr std::size_t kNamed = 10;
  std::string named;
  // With 12 lines, ten are named and "and 2 more" follows.
  for (std::size_t i = 0; i < lines.size() && i < kNamed; ++i)
    named += (i == 0 ? "" : ", ") + std::to_string(lines[i]);
  if (lines.size() > kNamed) named += " and " + std::to_string(lines.size() - kNamed) + " more";
  console_printf(
      "Warning: Keyword list %s: spaces or tabs at the start or end of line%s %s are not "
      "searched for\n",
      path, lines.size() == 1 ? "" : "s", named.c_str());
}

int add_list(const search_options& options, keyword_set* set) {
  const char* path = options.keyword_list_path;
  if (path[0] == '\0') {
    console_puts("Error: /STRINGS: names no keyword list file\n");
    return 1;
  }
  std::vector<unsigned char> text;
  if (const int error = read_whole_file(path, &text)) {
    if (error == EFBIG)
      console_printf("Error: Keyword list %s: larger than %ld bytes\n", path, kMaxKeywordListBytes);
    else
      console_printf("Error: Keyword list %s cannot be read: %s\n", path, std::strerror(error));
    return 1;
  }
  std::uint32_t line = 0;
  std::vector<std::uint32_t> trimmed;
  const keyword_problem problem =
      add_keyword_list(text.data(), text.size(), needs_utf8(options), set, &line, &trimmed);
  // A refused list ends here, before any warning about blanks.
  if (problem != keyword_problem::none) return refuse_list(options, line, problem);
  if (!trimmed.empty()) warn_trimmed(path, trimmed);
  return 0;
}

// The plan of the search: the first rule for a single keyword on its own;
// every spelling, in UTF-8 and whatever else was asked for, otherwise.
int plan_of(const search_options& options, keyword_plan* plan) {
  // A lone /STRING: leaves `fold` false and no encodings set.
  plan->fold = options.strings_given || options.utf16_given || options.encodings_given;
  plan->forms = 0;
  if (options.encodings_given) {
    std::string unknown;
    if (!parse_encoding_list(options.encodings, &plan->forms, &unknown)) {
      console_printf("Error: /ENCODINGS: %s%s%s is not an encoding this program knows: %s\n",
                     unknown.empty() ? "" : "\"", unknown.empty() ? "(an empty name)" :
                     printable(unknown.data(), unknown.size()).c_str(),
                     unknown.empty() ? "" : "\"", known_encoding_names());
      return 1;
    }
  }
  // /UTF16 adds UTF-8 and UTF-16LE to what /ENCODINGS: chose. /ENCODINGS: alone gets no such
  // addition, so its list can leave UTF-8 out; /STRINGS: alone has no encodings yet and gets UTF-8
  // from the next line.
  if (options.utf16_given) plan->forms |= form_bit(text_form::utf8) | form_bit(text_form::utf16le);
  if (plan->fold && plan->forms == 0) plan->forms = form_bit(text_form::utf8);
  return 0;
}

std::string quoted_keyword(const keyword_set& set, std::uint32_t index) {
  const keyword& word = set.words[index];
  return "\"" + printable(reinterpret_cast<const char*>(word.text), word.length) + "\"";
}

// One warning per encoding that some keywords cannot be written in, the
// first ten of them named.
void warn_unwritable(const keyword_set& set, const spelling_notes& notes) {
  constexpr std::size_t kNamed = 10;
  for (int f = 0; f < kTextFormCount; ++f) {
    const text_form form = static_cast<text_form>(f);
    std::vector<std::uint32_t> words;
    // The notes pair a keyword with an encoding, so each encoding picks out its own keywords; one
    // without any prints nothing.
    for (const auto& [index, unwritable_form] : notes.unwritable)
      if (unwritable_form == form) words.push_back(index);
    if (words.empty()) continue;
    std::string named;
    for (std::size_t i = 0; i < words.size() && i < kNamed; ++i)
      named += (i == 0 ? "" : ", ") + quoted_keyword(set, words[i]);
    if (words.size() > kNamed) named += " and " + std::to_string(words.size() - kNamed) + " more";
    console_printf("Warning: %s cannot be written in %s, and %s not searched in it\n",
                   named.c_str(), form_label(form), words.size() == 1 ? "is" : "are");
  }
}

// How many patterns the keywords became, in how many encodings.
void tell_patterns(const keyword_set& set, const keyword_plan& plan) {
  // Called when a list or encodings were given, and plan_of then leaves at least one encoding set,
  // so the count is not 0.
  int encodings = 0;
  for (int f = 0; f < kTextFormCount; ++f)
    if ((plan.forms & form_bit(static_cast<text_form>(f))) != 0) ++encodings;
  console_printf("Info: %zu keyword%s in %d encoding%s became %zu pattern%s\n", set.words.size(),
                 set.words.size() == 1 ? "" : "s", encodings, encodings == 1 ? "" : "s",
                 set.patterns.size(), set.patterns.size() == 1 ? "" : "s");
}

}  // namespace

// The plan comes first, so a wrong encoding name is refused before a list file is opened. A status
// other than 0 ends the work at once, with its error line printed already and `set` possibly half
// filled.
int gather_keywords(const search_options& options, keyword_set* set) {
  keyword_plan plan{};
  if (int status = plan_of(options, &plan)) return status;
  if (options.string_given) {
    const keyword_problem problem =
        add_keyword(options.pattern, options.pattern_length, needs_utf8(options), set);
    if (problem != keyword_problem::none) {
      console_printf("Error: /STRING: %s\n", problem_words(problem, options));
      return 1;
    }
  }
  if (options.strings_given)
    if (int status = add_list(options, set)) return status;
  spelling_notes notes{};
  // Has to follow the last keyword added, as it works on the whole set. On failure the notes tell
  // why; when neither note is filled, the folding itself is blamed.
  if (!finish_keyword_set(plan, set, &notes)) {
    if (notes.too_large)
      console_printf(
          "Error: The keywords became more than %zu patterns before their spellings passed "
          "%zu MiB: search a shorter list, or in fewer encodings\n",
          notes.patterns_made, plan.max_spelling_bytes >> 20);
    else if (!notes.too_many.empty())
      console_printf(
          "Error: Keyword %s has a stretch of letters with too many ways of spelling it to "
          "search for\n",
          quoted_keyword(*set, notes.too_many.front()).c_str());
    else
      console_puts("Error: The keywords cannot be folded: the Unicode library failed\n");
    return 1;
  }
  // Not an error: the work goes on without those spellings.
  warn_unwritable(*set, notes);
  // /STRING: with /UTF16 alone prints no such line.
  if (options.strings_given || options.encodings_given) tell_patterns(*set, plan);
  return 0;
}
