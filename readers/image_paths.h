// Paths of the other files an image is made of or names (segments, pieces,
// backing, parent and extent files): they lie beside the image, or are
// named relative to the directory of the image that names them.
#ifndef PLATTERHUNT_READERS_IMAGE_PATHS_H_
#define PLATTERHUNT_READERS_IMAGE_PATHS_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/return_codes.h"

std::string path_beside(const std::string& image_path, const std::string& named);

// `path` without its directory.
std::string file_name_of(const std::string& path);

// The names in the directory that holds `path` (the current directory when
// the path has none); none when that directory cannot be read.
std::vector<std::string> names_beside(const std::string& path);

// Whether anything stands at `path` (a symbolic link: at its target).
bool path_exists(const std::string& path);

// What a file of `mode` is, for people: "a FIFO", "a directory", ...
const char* file_kind_name(mode_t mode);

// Opens `path` read-only without ever waiting on it (a FIFO there would
// hold a plain open for ever) and reads its status; reads from it block as
// usual.  0, or the errno of the step that failed.
int open_without_waiting(const char* path, int* fd, struct stat* info);

// Opens a file of an image set (a piece, a segment, a backing, parent or
// extent file; `role` says which, for people) read-only, without ever
// waiting: anything but a regular file (a FIFO, a device, a directory) is
// refused at once with ERROR_INVALID_DRIVE, and the failure noted with its
// path.  A missing file gives ERROR_OPEN_FAILED.  On success `*fd` is open
// (blocking reads) and `*size` its size.
APIRET open_image_file(const std::string& path, const char* role, int* fd, std::uint64_t* size);

// The same check for a file a library will open by its name itself.
APIRET check_image_file(const std::string& path, const char* role);

// Notes why `file`, of the chain of the image at `image`, could not be
// opened (return code `rc`), unless a reader noted something more precise.
void note_chain_failure(const std::string& image, const std::string& file, APIRET rc);

#endif  // PLATTERHUNT_READERS_IMAGE_PATHS_H_
