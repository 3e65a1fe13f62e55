#include "readers/image_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include "base/failure_note.h"

std::string path_beside(const std::string& image_path, const std::string& named) {
  if (named.empty() || named[0] == '/') return named;
  const std::size_t slash = image_path.rfind('/');
  if (slash == std::string::npos) return named;
  return image_path.substr(0, slash + 1) + named;
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> names_beside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void note_chain_failure(const std::string& image, const std::string& file, APIRET rc) {
  const char* name = file.c_str();
  const char* top = image.c_str();
  switch (rc) {
    case ERROR_OPEN_FAILED:
      note_failure_if_none("%s: %s, which it builds on, is missing", top, name);
      break;
    case ERROR_NOT_SUPPORTED:
      note_failure_if_none(
          "%s: %s is encrypted or not of the image's format, which is not supported", top, name);
      break;
    case ERROR_INVALID_DATA:
      if (image == file)
        note_failure_if_none("%s: the image is damaged or cut short", top);
      else
        note_failure_if_none("%s: %s, a file it builds on, is damaged or cut short", top, name);
      break;
    default:
      note_failure_if_none("%s: %s cannot be opened (rc 0x%02x)", top, name, rc);
      break;
  }
}
