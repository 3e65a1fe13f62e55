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

namespace {

// Reads the whole file at `path` (a pipe too, as `<(...)` gives).  0, or an
// errno value; EFBIG for a file too large to be a list.
int read_whole_file(const char* path, std::vector<unsigned char>* text) {
  // With the examiner's rights: a list they may not read is refused.
  int fd = -1;
  if (const int error = open_as_examiner(AT_FDCWD, path, O_RDONLY | O_NOCTTY, 0, &fd)) return error;
  struct stat info;
  int error = fstat(fd, &info) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
  unsigned char chunk[65536];
  while (error == 0) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    if (static_cast<long>(text->size()) + got > kMaxKeywordListBytes)
      error = EFBIG;
    else
      text->insert(text->end(), chunk, chunk + got);
  }
  close(fd);
  return error;
}

int refuse_list(const char* path, std::uint32_t line, keyword_problem problem) {
  if (line == 0)
    console_printf("Error: Keyword list %s: %s\n", path, keyword_problem_text(problem));
  else
    console_printf("Error: Keyword list %s line %u: %s\n", path, line,
                   keyword_problem_text(problem));
  return 1;
}

// One warning for every line whose keyword lost blanks around it, the
// first ten of them named.
void warn_trimmed(const char* path, const std::vector<std::uint32_t>& lines) {
  constexpr std::size_t kNamed = 10;
  std::string named;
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
      add_keyword_list(text.data(), text.size(), options.utf16_given, set, &line, &trimmed);
  if (problem != keyword_problem::none) return refuse_list(path, line, problem);
  if (!trimmed.empty()) warn_trimmed(path, trimmed);
  return 0;
}

}  // namespace

int gather_keywords(const search_options& options, keyword_set* set) {
  if (options.string_given) {
    const keyword_problem problem =
        add_keyword(options.pattern, options.pattern_length, options.utf16_given, set);
    if (problem != keyword_problem::none) {
      console_printf("Error: /STRING: %s\n", keyword_problem_text(problem));
      return 1;
    }
  }
  if (options.strings_given)
    if (int status = add_list(options, set)) return status;
  finish_keyword_set(options.utf16_given, set);
  return 0;
}
