// Paths an image names for its other files (backing, parent and extent
// files): taken relative to the directory of the image that names them.
#ifndef PLATTERHUNT_PLATFORM_IMAGE_PATHS_H_
#define PLATTERHUNT_PLATFORM_IMAGE_PATHS_H_

#include <string>

std::string path_beside(const std::string& image_path, const std::string& named);

#endif  // PLATTERHUNT_PLATFORM_IMAGE_PATHS_H_
