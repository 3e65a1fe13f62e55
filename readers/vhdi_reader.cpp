/*
 * Adapts libvhdi to the shared image-chain reader, which gets a table of small functions to open a
 * file, name its parent, link the two, and ask for size and bytes. Each function turns libvhdi's
 * status and error object into a plain result and frees the error itself. Without libvhdi, the
 * same entry point only notes the failure and refuses the image.
 */
#include "readers/vhdi_reader.h"

#include "base/failure_note.h"

#if PLATTERHUNT_HAVE_LIBVHDI

#include <fcntl.h>
#include <libvhdi.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "readers/image_chain.h"

namespace {

// libvhdi allocates an error object when a call fails; freeing it also resets the pointer to null,
// so the same variable can serve the next call.
void forget(libvhdi_error_t** error) {
  if (*error != nullptr) libvhdi_error_free(error);
}

void free_file(libvhdi_file_t** file) {
  libvhdi_error_t* error = nullptr;
  libvhdi_file_close(*file, &error);
  forget(&error);
  libvhdi_file_free(file, &error);
  forget(&error);
}

APIRET open_one(const std::string& path, libvhdi_file_t** file) {
  // Checked first so that a missing file is told apart from a damaged one, which fails in
  // libvhdi's open below.
  if (!path_exists(path)) return ERROR_OPEN_FAILED;
  libvhdi_error_t* error = nullptr;
  if (libvhdi_file_initialize(file, &error) != 1) {
    forget(&error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (libvhdi_file_open(*file, path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
    forget(&error);
    // The handle was already allocated by the initialize call, so a failed open has to free it
    // here.
    libvhdi_file_free(file, &error);
    forget(&error);
    return ERROR_INVALID_DATA;
  }
  return NO_ERROR;
}

// The parent a differencing disk names, or "" for any other disk.
std::string parent_file_of(libvhdi_file_t* file) {
  libvhdi_error_t* error = nullptr;
  std::uint32_t disk_type = 0;
  if (libvhdi_file_get_disk_type(file, &disk_type, &error) != 1 ||
      disk_type != LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
    forget(&error);
    return "";
  }
  std::size_t size = 0;
  // The size counts the ending zero byte, so 1 means an empty name.
  if (libvhdi_file_get_utf8_parent_filename_size(file, &size, &error) != 1 || size <= 1) {
    forget(&error);
    return "";
  }
  std::vector<std::uint8_t> name(size);
  if (libvhdi_file_get_utf8_parent_filename(file, name.data(), size, &error) != 1) {
    forget(&error);
    return "";
  }
  return std::string(reinterpret_cast<const char*>(name.data()));
}

bool set_parent(libvhdi_file_t* child, libvhdi_file_t* parent) {
  libvhdi_error_t* error = nullptr;
  const bool linked = libvhdi_file_set_parent_file(child, parent, &error) == 1;
  forget(&error);
  return linked;
}

bool media_size(libvhdi_file_t* handle, std::uint64_t* size) {
  libvhdi_error_t* error = nullptr;
  size64_t media = 0;
  const bool known = libvhdi_file_get_media_size(handle, &media, &error) == 1;
  forget(&error);
  *size = media;
  return known;
}

ssize_t read_at(libvhdi_file_t* handle, std::uint64_t offset, unsigned char* buffer,
                std::size_t length) {
  libvhdi_error_t* error = nullptr;
  const ssize_t got = libvhdi_file_read_buffer_at_offset(handle, buffer, length,
                                                         static_cast<off64_t>(offset), &error);
  forget(&error);
  return got;
}

// The entries are matched by position, so their order must be that of the fields of
// image_chain_ops.
constexpr image_chain_ops<libvhdi_file_t> kChainOps = {open_one,  parent_file_of, set_parent,
                                                       free_file, media_size,     read_at};

// VHDX begins with its own signature; a VHD is told by its footer.
const char* vhd_kind(const char* path) {
  char signature[8] = {};
  // O_NONBLOCK keeps the open from waiting if the path is a named pipe.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened or is shorter than 8 bytes is labelled a VHD; the result is only
  // a label, and opening the image is left to the chain reader.
  const bool vhdx = fd >= 0 && pread(fd, signature, sizeof signature, 0) == sizeof signature &&
                    std::memcmp(signature, "vhdxfile", 8) == 0;
  if (fd >= 0) close(fd);
  return vhdx ? "VHDX image" : "VHD image";
}

}  // namespace

APIRET open_vhdi_reader(const char* path, disk_reader* reader) {
  return open_image_chain_reader(path, kChainOps, vhd_kind(path), reader);
}

#else  // built without libvhdi

APIRET open_vhdi_reader(const char* path, disk_reader*) {
  note_failure("%s: a VHD or VHDX image, and this build has no libvhdi to read it", path);
  return ERROR_NOT_SUPPORTED;
}

#endif
