/*
 * Puts the directory of `image_path` before a relative name, "/a/b" naming "c" giving "/a/c";
 * empty and absolute names stay as they are.
 */
#include "platform/image_paths.h"

std::string path_beside(const std::string& image_path, const std::string& named) {
  if (named.empty() || named[0] == '/') return named;
  const std::size_t slash = image_path.rfind('/');
  if (slash == std::string::npos) return named;
  return image_path.substr(0, slash + 1) + named;
}
