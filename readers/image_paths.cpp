#include "readers/image_paths.h"

#include <dirent.h>
#include <sys/stat.h>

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
