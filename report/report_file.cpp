/*
 * Turns a report's name into a path, making the output directory first when the name is relative,
 * then creates the file with one exclusive open, so no separate existence check can go stale.
 */
#include "report/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/console.h"
#include "base/examiner_rights.h"

int make_report_file(const std::string& given, const std::string& directory, const char* label,
                     std::string* path, int* fd) {
  *path = given;
  if (given[0] != '/' && !directory.empty()) {
    const int error = make_directory_as_examiner(directory.c_str(), S_IRWXU);
    // A directory already there is fine; if something else has that name, the open below fails and
    // reports it.
    if (error != 0 && error != EEXIST) {
      console_printf("Error: %s cannot be made: %s\n", directory.c_str(), std::strerror(error));
      return 1;
    }
    *path = directory + "/" + given;
  }
  // O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead of being
  // overwritten.
  const int error = open_as_examiner(AT_FDCWD, path->c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd);
  if (error == 0) return 0;
  if (error == EEXIST)
    console_printf("Error: %s %s is there already: name another, or move it away\n", label,
                   path->c_str());
  else
    console_printf("Error: %s %s cannot be made: %s\n", label, path->c_str(),
                   std::strerror(error));
  return 1;
}
