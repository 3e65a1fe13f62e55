/*
 * Opens a VMDK image through libvmdk and hands its operations, as a table of functions, to the
 * shared image chain reader. One file is opened in two stages, the descriptor first and the extent
 * data files after, with the extents checked in between. Each helper frees its own libvmdk errors,
 * so callers see only an APIRET, a bool, a string or a byte count. Without libvmdk, opening just
 * notes the failure and returns ERROR_NOT_SUPPORTED.
 */
#include "readers/vmdk_reader.h"

#include "base/failure_note.h"

#if PLATTERHUNT_HAVE_LIBVMDK

#include <libvmdk.h>

#include <string>
#include <vector>

#include "readers/image_chain.h"

namespace {

// Frees the error if a call left one; libvmdk sets the pointer back to null, so the same variable
// can go into the next call.
void forget(libvmdk_error_t** error) {
  if (*error != nullptr) libvmdk_error_free(error);
}

// For a handle that was opened: a failed close is ignored, and the handle is freed all the same.
void free_handle(libvmdk_handle_t** handle) {
  libvmdk_error_t* error = nullptr;
  libvmdk_handle_close(*handle, &error);
  forget(&error);
  libvmdk_handle_free(handle, &error);
  forget(&error);
}

// Whether every extent file the descriptor names is there, and a regular
// file (libvmdk opens them by name, and a FIFO would hold it for ever).
APIRET check_extent_files(libvmdk_handle_t* handle, const std::string& path) {
  libvmdk_error_t* error = nullptr;
  int count = 0;
  if (libvmdk_handle_get_number_of_extents(handle, &count, &error) != 1) {
    forget(&error);
    // Not a failure yet: open_one goes on to open the extent data files, and reports it if that
    // does not work.
    return NO_ERROR;
  }
  for (int i = 0; i < count; ++i) {
    libvmdk_extent_descriptor_t* extent = nullptr;
    if (libvmdk_handle_get_extent_descriptor(handle, i, &extent, &error) != 1) {
      forget(&error);
      continue;
    }
    std::size_t size = 0;
    std::string name;
    // The size counts the terminating zero: "a.vmdk" gives 7, and 1 means an empty name.
    if (libvmdk_extent_descriptor_get_utf8_filename_size(extent, &size, &error) == 1 && size > 1) {
      std::vector<std::uint8_t> text(size);
      if (libvmdk_extent_descriptor_get_utf8_filename(extent, text.data(), size, &error) == 1)
        name = reinterpret_cast<const char*>(text.data());
    }
    forget(&error);
    libvmdk_extent_descriptor_free(&extent, &error);
    forget(&error);
    if (name.empty()) continue;
    const std::string extent_path = path_beside(path, name);
    if (!path_exists(extent_path)) return ERROR_OPEN_FAILED;
    const APIRET rc = check_image_file(extent_path, "an extent");
    if (rc != NO_ERROR) return rc;
  }
  return NO_ERROR;
}

// On failure nothing stays open, and the handle has been freed here.
APIRET open_one(const std::string& path, libvmdk_handle_t** handle) {
  if (!path_exists(path)) return ERROR_OPEN_FAILED;
  libvmdk_error_t* error = nullptr;
  if (libvmdk_handle_initialize(handle, &error) != 1) {
    forget(&error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (libvmdk_handle_open(*handle, path.c_str(), LIBVMDK_OPEN_READ, &error) != 1) {
    forget(&error);
    // The open failed, so there is nothing to close, only the handle to free.
    libvmdk_handle_free(handle, &error);
    forget(&error);
    return ERROR_INVALID_DATA;
  }
  // Must come before the extent data files are opened, since that call is the one that could block
  // on a FIFO.
  const APIRET rc = check_extent_files(*handle, path);
  if (rc != NO_ERROR) {
    free_handle(handle);
    return rc;
  }
  if (libvmdk_handle_open_extent_data_files(*handle, &error) != 1) {
    forget(&error);
    free_handle(handle);
    return ERROR_INVALID_DATA;
  }
  return NO_ERROR;
}

// An empty string stands both for no parent and for a name that could not be read.
std::string parent_file_of(libvmdk_handle_t* handle) {
  libvmdk_error_t* error = nullptr;
  std::size_t size = 0;
  if (libvmdk_handle_get_utf8_parent_filename_size(handle, &size, &error) != 1 || size <= 1) {
    forget(&error);
    return "";
  }
  std::vector<std::uint8_t> name(size);
  if (libvmdk_handle_get_utf8_parent_filename(handle, name.data(), size, &error) != 1) {
    forget(&error);
    return "";
  }
  return std::string(reinterpret_cast<const char*>(name.data()));
}

bool set_parent(libvmdk_handle_t* child, libvmdk_handle_t* parent) {
  libvmdk_error_t* error = nullptr;
  const bool linked = libvmdk_handle_set_parent_handle(child, parent, &error) == 1;
  forget(&error);
  return linked;
}

// Size is written on failure too, so only the return value tells whether it counts.
bool media_size(libvmdk_handle_t* handle, std::uint64_t* size) {
  libvmdk_error_t* error = nullptr;
  size64_t media = 0;
  const bool known = libvmdk_handle_get_media_size(handle, &media, &error) == 1;
  forget(&error);
  *size = media;
  return known;
}

// Returns libvmdk's own result: the bytes read, which may be fewer than asked, or a negative value
// on error.
ssize_t read_at(libvmdk_handle_t* handle, std::uint64_t offset, unsigned char* buffer,
                std::size_t length) {
  libvmdk_error_t* error = nullptr;
  const ssize_t got = libvmdk_handle_read_buffer_at_offset(handle, buffer, length,
                                                           static_cast<off64_t>(offset), &error);
  forget(&error);
  return got;
}

// Filled by position, so the order must match the members of image_chain_ops.
constexpr image_chain_ops<libvmdk_handle_t> kChainOps = {open_one,    parent_file_of, set_parent,
                                                         free_handle, media_size,     read_at};

}  // namespace

APIRET open_vmdk_reader(const char* path, disk_reader* reader) {
  return open_image_chain_reader(path, kChainOps, "VMDK image", reader);
}

#else  // built without libvmdk

APIRET open_vmdk_reader(const char* path, disk_reader*) {
  note_failure("%s: a VMDK image, and this build has no libvmdk to read it", path);
  return ERROR_NOT_SUPPORTED;
}

#endif
