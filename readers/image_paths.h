// The other files an image is made of or names.  Pieces and segments are
// found beside the first, by the names the examiner's path gives them.
// Backing, parent and extent files are named by the image itself, which is
// evidence: such a name is looked up only inside the directory of the
// image that names it, never through a symbolic link nor up with "..", and
// the file is opened with the examiner's rights (base/examiner_rights.h),
// checked to be a regular file before anything reads it.
#ifndef PLATTERHUNT_READERS_IMAGE_PATHS_H_
#define PLATTERHUNT_READERS_IMAGE_PATHS_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/return_codes.h"

// `path` without its directory.
std::string file_name_of(const std::string& path);

// The names in the directory that holds `path` (the current directory when
// the path has none); none when that directory cannot be read.
std::vector<std::string> names_beside(const std::string& path);

// Whether anything stands at `path`, a symbolic link itself included
// (whatever it points at, or whether it points anywhere).
bool anything_at(const std::string& path);

// What a file of `mode` is, for people: "a FIFO", "a directory", ...
const char* file_kind_name(mode_t mode);

// Opens `path` read-only without ever waiting on it (a FIFO there would
// hold a plain open for ever) and reads its status; reads from it block as
// usual.  0, or the errno of the step that failed.
int open_without_waiting(const char* path, int* fd, struct stat* info);

// Opens a file of an image set that the examiner's path names (a piece or
// a segment; `role` says which, for people) read-only, without ever
// waiting: anything but a regular file (a FIFO, a device, a directory) is
// refused at once with ERROR_INVALID_DRIVE, and the failure noted with its
// path.  A missing file gives ERROR_OPEN_FAILED.  On success `*fd` is open
// (blocking reads) and `*size` its size.
APIRET open_image_file(const std::string& path, const char* role, int* fd, std::uint64_t* size);

// Opens a later file of an image set, a piece or a segment whose name this
// program made from the first one's: the files beside evidence are
// evidence too, so the name is looked up only in that directory, never
// through a symbolic link (the first file, which the examiner names, may
// be one), with the examiner's rights, and must be a regular file.  The
// failure is noted with its path: ERROR_OPEN_FAILED for a missing file,
// ERROR_ACCESS_DENIED for a link or a file the examiner may not read,
// ERROR_INVALID_DRIVE for anything but a regular file.  A file the disk
// table names for the image (`chain`, the examiner's own paths) whose last
// component is the name's stands in for it, opened as the disk itself is.
APIRET open_derived_file(const std::string& path, const std::vector<std::string>& chain,
                         const char* role, int* fd, std::uint64_t* size);

// A file an image names, opened.
struct named_file {
  int fd;              // open for reading (blocking reads)
  std::uint64_t size;  // bytes
  std::string path;    // where it was found, for messages
  // Set when the name was not taken as written (an absolute name looked
  // up by its last component beside the image), for a warning.
  std::string note;
};

// What a named file is to the image that names it, for people: "a file it
// builds on" / "which it builds on", "an extent" / "an extent it names".
struct named_role {
  const char* noun;
  const char* clause;
};

// Opens the file that the image at `image_path` names `name` (as `role`).  A relative name is looked up
// beneath the image's directory; an absolute one by its last component
// there, with the examiner's rights.  A file the disk table names for the
// image's chain (`chain`, the examiner's own paths) whose last component is
// the name's stands in for it, opened as the disk itself is.  Refused, with the failure noted in words, without the file ever
// being opened for reading: a name with a ".." component
// (ERROR_ACCESS_DENIED), one that runs through a symbolic link
// (ERROR_ACCESS_DENIED), anything but a regular file (ERROR_INVALID_DRIVE);
// a missing file gives ERROR_OPEN_FAILED, one the examiner may not read
// ERROR_ACCESS_DENIED.
APIRET open_named_file(const std::string& image_path, const std::string& name,
                       const std::vector<std::string>& chain, const named_role& role,
                       named_file* out);

#endif  // PLATTERHUNT_READERS_IMAGE_PATHS_H_
