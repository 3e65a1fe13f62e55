#include "readers/ewf_reader.h"

#include "base/failure_note.h"

#if PLATTERHUNT_HAVE_LIBEWF

#include <libewf.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "readers/ewf_check.h"
#include "readers/image_chain.h"
#include "readers/image_format.h"
#include "readers/image_paths.h"

namespace {

struct ewf_image {
  std::mutex mutex;  // libewf handles take one request at a time
  libewf_handle_t* handle = nullptr;
  std::uint32_t bytes_per_sector = 512;
  // The segment files as this program opened them, kept open for the
  // image's life: libewf is given them as /proc/self/fd names (and may
  // close and open them again while it reads).
  std::vector<int> segment_fds;
};

void close_segments(ewf_image* image) {
  for (int fd : image->segment_fds) close(fd);
  image->segment_fds.clear();
}

// Drops the error a libewf call left, if any.
void forget(libewf_error_t** error) {
  if (*error != nullptr) libewf_error_free(error);
}

// A segment file name of the set: the stem, a dot, and an extension E01 to
// E99, then EAA to ZZZ, in the letter case of the first segment's.
bool is_segment_name(const std::string& name, const std::string& stem, bool upper) {
  if (name.size() != stem.size() + 4 || name.compare(0, stem.size(), stem) != 0 ||
      name[stem.size()] != '.')
    return false;
  const char* extension = name.c_str() + stem.size() + 1;
  const char low = upper ? 'A' : 'a';
  const auto letter = [low](char c) { return c >= low && c <= low + 25; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (extension[0] < low + 4 || !letter(extension[0])) return false;  // E to Z
  return (digit(extension[1]) && digit(extension[2])) ||
         (letter(extension[1]) && letter(extension[2]));
}

// How many segment files of the set lie in the directory of `path`.
int count_segment_files(const std::string& path) {
  const std::string file = file_name_of(path);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot + 1 >= file.size()) return 1;
  const std::string stem = file.substr(0, dot);
  const bool upper = std::isupper(static_cast<unsigned char>(file[dot + 1])) != 0;
  int count = 0;
  for (const std::string& name : names_beside(path))
    if (is_segment_name(name, stem, upper)) ++count;
  return count;
}

// Whether a chunk that failed its checksum lies within [offset, end).
bool checksum_failed_within(ewf_image* image, std::uint64_t offset, std::uint64_t end) {
  libewf_error_t* error = nullptr;
  std::uint32_t count = 0;
  if (libewf_handle_get_number_of_checksum_errors(image->handle, &count, &error) != 1) {
    forget(&error);
    return true;  // cannot tell: do not pass the data as good
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t first_sector = 0, sectors = 0;
    if (libewf_handle_get_checksum_error(image->handle, i, &first_sector, &sectors, &error) != 1) {
      forget(&error);
      return true;
    }
    const std::uint64_t start = first_sector * image->bytes_per_sector;
    const std::uint64_t stop = (first_sector + sectors) * image->bytes_per_sector;
    if (start < end && offset < stop) return true;
  }
  return false;
}

APIRET read_ewf(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                std::size_t length) {
  ewf_image* image = static_cast<ewf_image*>(reader->state);
  std::lock_guard<std::mutex> lock(image->mutex);
  const APIRET rc = read_in_full(
      [image](std::uint64_t at, unsigned char* into, std::size_t size) {
        libewf_error_t* error = nullptr;
        const ssize_t got =
            libewf_handle_read_random(image->handle, into, size, static_cast<off64_t>(at), &error);
        forget(&error);
        return got;
      },
      offset, buffer, length);
  if (rc != NO_ERROR) return rc;
  // libewf hands back a chunk whose checksum fails as if it were good, and
  // only notes the failure: it is checked here, for every read.
  if (checksum_failed_within(image, offset, offset + length)) return ERROR_CRC;
  return NO_ERROR;
}

bool read_segment(const void* context, std::uint64_t offset, unsigned char* buffer,
                  std::size_t length) {
  return pread_exactly(*static_cast<const int*>(context), offset, buffer, length) == NO_ERROR;
}

// Every segment a regular file, the later ones (whose names the glob made)
// opened as the files beside evidence are (image_paths.h), and the image's
// own metadata sound (ewf_check.h), before libewf is given them.  The
// segments stay open in `fds` when all is well.
APIRET check_segments(const char* path, char** names, int count,
                      const std::vector<std::string>& chain, std::vector<int>* kept) {
  std::vector<int> fds;
  std::vector<ewf_segment_bytes> segments;
  APIRET rc = NO_ERROR;
  for (int i = 0; i < count && rc == NO_ERROR; ++i) {
    int fd = -1;
    std::uint64_t size = 0;
    rc = i == 0 ? open_image_file(names[i], "a segment", &fd, &size)
                : open_derived_file(names[i], chain, "a segment", &fd, &size);
    if (rc == NO_ERROR) {
      fds.push_back(fd);
      segments.push_back(ewf_segment_bytes{size, read_segment, nullptr});
    }
  }
  if (rc == NO_ERROR) {
    for (std::size_t i = 0; i < fds.size(); ++i) segments[i].context = &fds[i];
    std::string why;
    bool ends_early = false;
    rc = check_ewf_segments(segments, &why, &ends_early);
    if (rc != NO_ERROR && ends_early) {
      // The glob stops at the first missing segment: segment files beyond
      // the ones found mean a hole in the set.
      if (count_segment_files(path) > count) {
        note_failure("%s: a segment file is missing after the first %d (the set has a gap)", path,
                     count);
        rc = ERROR_OPEN_FAILED;
      } else {
        note_failure("%s: the set of %d segment files ends early or one is cut short (%s)", path,
                     count, why.c_str());
      }
    } else if (rc != NO_ERROR) {
      note_failure("%s: a damaged E01 image: %s", path, why.c_str());
    }
  }
  if (rc == NO_ERROR) {
    *kept = fds;
  } else {
    for (int fd : fds) close(fd);
  }
  return rc;
}

// Has libewf open the segments this program opened, by their descriptors.
int open_segments(ewf_image* image, libewf_error_t** error) {
  std::vector<std::string> names;
  for (int fd : image->segment_fds) names.push_back("/proc/self/fd/" + std::to_string(fd));
  std::vector<char*> pointers;
  for (std::string& name : names) pointers.push_back(name.data());
  return libewf_handle_open(image->handle, pointers.data(), static_cast<int>(pointers.size()),
                            LIBEWF_OPEN_READ, error);
}

void close_ewf(disk_reader* reader) {
  ewf_image* image = static_cast<ewf_image*>(reader->state);
  libewf_error_t* error = nullptr;
  libewf_handle_close(image->handle, &error);
  forget(&error);
  libewf_handle_free(&image->handle, &error);
  forget(&error);
  close_segments(image);
  delete image;
  reader->state = nullptr;
}

APIRET fail_open(ewf_image* image, APIRET rc) {
  libewf_error_t* error = nullptr;
  if (image->handle != nullptr) {
    libewf_handle_close(image->handle, &error);
    forget(&error);
    libewf_handle_free(&image->handle, &error);
    forget(&error);
  }
  close_segments(image);
  delete image;
  return rc;
}

}  // namespace

APIRET open_ewf_reader(const char* path, const std::vector<std::string>& chain,
                       disk_reader* reader) {
  ewf_image* image = new (std::nothrow) ewf_image;
  if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  libewf_error_t* error = nullptr;
  char** names = nullptr;
  int count = 0;
  if (libewf_glob(path, std::strlen(path), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
    forget(&error);
    note_failure("%s: its segment files cannot be listed", path);
    return fail_open(image, ERROR_INVALID_DATA);
  }
  // Each segment is opened and checked here first (a FIFO among them would
  // hold an open for ever; a later one may not be a link), and so is the
  // image's metadata; libewf reads the files so opened.
  const APIRET checked = check_segments(path, names, count, chain, &image->segment_fds);
  if (checked != NO_ERROR) {
    libewf_glob_free(names, count, &error);
    forget(&error);
    return fail_open(image, checked);
  }
  if (libewf_handle_initialize(&image->handle, &error) != 1) {
    forget(&error);
    libewf_glob_free(names, count, &error);
    forget(&error);
    return fail_open(image, ERROR_NOT_ENOUGH_MEMORY);
  }
  const int opened = open_segments(image, &error);
  forget(&error);
  libewf_glob_free(names, count, &error);
  forget(&error);
  if (opened != 1) {
    note_failure("%s: not a readable E01 image (damaged, or not what its header says)", path);
    return fail_open(image, ERROR_INVALID_DATA);
  }
  // A segment missing or cut short: libewf would serve zeros for it.  The
  // glob stops at the first missing segment, so segment files beyond the
  // ones opened mean a hole in the set; otherwise the set is damaged or
  // ends early.
  const int corrupted = libewf_handle_segment_files_corrupted(image->handle, &error);
  forget(&error);
  if (corrupted != 0) {
    if (count_segment_files(path) > count) {
      note_failure("%s: a segment file is missing after the first %d (the set has a gap)", path,
                   count);
      return fail_open(image, ERROR_OPEN_FAILED);
    }
    note_failure("%s: the set of %d segment files ends early or one is cut short", path, count);
    return fail_open(image, ERROR_INVALID_DATA);
  }
  size64_t media_size = 0;
  if (libewf_handle_get_media_size(image->handle, &media_size, &error) != 1 ||
      libewf_handle_get_bytes_per_sector(image->handle, &image->bytes_per_sector, &error) != 1 ||
      image->bytes_per_sector == 0) {
    forget(&error);
    note_failure("%s: the image does not say its size", path);
    return fail_open(image, ERROR_INVALID_DATA);
  }
  set_file_reader(reader, media_size, kImageReadAheadRequests, read_ewf, image, "");
  if (count == 1)
    set_reader_kind(reader, "E01 image");
  else
    set_reader_kind(reader, "E01 image, %d segments", count);
  reader->sector_bytes = image->bytes_per_sector;
  reader->format = format_info(image_format::ewf).name;
  reader->close = close_ewf;
  return NO_ERROR;
}

#else  // built without libewf

APIRET open_ewf_reader(const char* path, const std::vector<std::string>&, disk_reader*) {
  note_failure("%s: an E01 image, and this build has no libewf to read it", path);
  return ERROR_NOT_SUPPORTED;
}

#endif
