/*
 * Reads VMDK images through libvmdk, whose disks may be spread over a descriptor, several extent
 * files and parent images. open_vmdk_reader has open_image_chain open the handles with the
 * functions in kChainOps, takes the media size from the first one, and installs read_vmdk with the
 * vmdk_image as its state. Opening a handle takes two steps, the image itself and then its extent
 * data files, and a failure of the second is sorted into missing files or bad data.
 */
#include "platform/vmdk_reader.h"

#if PLATTERHUNT_HAVE_LIBVMDK

#include <libvmdk.h>
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/image_chain.h"

namespace {

// Reads share these handles, so each request takes the mutex before it touches `chain`.
struct vmdk_image {
  std::mutex mutex;
  std::vector<libvmdk_handle_t*> chain;  // the disk first, then its parents
};

void forget(libvmdk_error_t** error) {
  if (*error != nullptr) libvmdk_error_free(error);
}

// Both steps are attempted whatever the first returns, and their errors are dropped.
void free_handle(libvmdk_handle_t** handle) {
  libvmdk_error_t* error = nullptr;
  libvmdk_handle_close(*handle, &error);
  forget(&error);
  libvmdk_handle_free(handle, &error);
  forget(&error);
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Whether every extent file the descriptor names is there.
bool extent_files_present(libvmdk_handle_t* handle, const std::string& path) {
  libvmdk_error_t* error = nullptr;
  int count = 0;
  // When the extents cannot even be counted, nothing is known to be missing. The answer is then
  // true, which open_one turns into ERROR_INVALID_DATA.
  if (libvmdk_handle_get_number_of_extents(handle, &count, &error) != 1) {
    forget(&error);
    return true;
  }
  for (int i = 0; i < count; ++i) {
    libvmdk_extent_descriptor_t* extent = nullptr;
    if (libvmdk_handle_get_extent_descriptor(handle, i, &extent, &error) != 1) {
      forget(&error);
      // An extent that cannot be described is passed over for the same reason: only a named file
      // that is absent counts as missing.
      continue;
    }
    std::size_t size = 0;
    std::string name;
    if (libvmdk_extent_descriptor_get_utf8_filename_size(extent, &size, &error) == 1 && size > 1) {
      std::vector<std::uint8_t> text(size);
      if (libvmdk_extent_descriptor_get_utf8_filename(extent, text.data(), size, &error) == 1)
        name = reinterpret_cast<const char*>(text.data());
    }
    // One call covers both queries above: the second runs only if the first succeeded, so at most
    // one of them has set `error`. After a failure `name` stays empty and the extent is skipped.
    forget(&error);
    libvmdk_extent_descriptor_free(&extent, &error);
    forget(&error);
    // The name is resolved against the image's own path, and the first missing file settles the
    // answer.
    if (!name.empty() && !exists(path_beside(path, name))) return false;
  }
  return true;
}

APIRET open_one(const std::string& path, libvmdk_handle_t** handle) {
  // Separates an unreachable file from one that libvmdk cannot parse, which gets
  // ERROR_INVALID_DATA below.
  if (!exists(path)) return ERROR_OPEN_FAILED;
  libvmdk_error_t* error = nullptr;
  if (libvmdk_handle_initialize(handle, &error) != 1) {
    forget(&error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (libvmdk_handle_open(*handle, path.c_str(), LIBVMDK_OPEN_READ, &error) != 1) {
    forget(&error);
    libvmdk_handle_free(handle, &error);
    forget(&error);
    return ERROR_INVALID_DATA;
  }
  if (libvmdk_handle_open_extent_data_files(*handle, &error) != 1) {
    forget(&error);
    // Must come before free_handle, because the extent names are asked of the open handle. If a
    // descriptor names two extents and the second is gone, the result is ERROR_OPEN_FAILED; if
    // both are there but do not open, it is ERROR_INVALID_DATA.
    const APIRET rc = extent_files_present(*handle, path) ? ERROR_INVALID_DATA : ERROR_OPEN_FAILED;
    free_handle(handle);
    return rc;
  }
  return NO_ERROR;
}

std::string parent_file_of(libvmdk_handle_t* handle) {
  libvmdk_error_t* error = nullptr;
  std::size_t size = 0;
  // Any result but 1, an error or no value alike, reads as no parent; so does a size of 1, which
  // is the terminating zero alone.
  if (libvmdk_handle_get_utf8_parent_filename_size(handle, &size, &error) != 1 || size <= 1) {
    forget(&error);
    return "";
  }
  std::vector<std::uint8_t> name(size);
  if (libvmdk_handle_get_utf8_parent_filename(handle, name.data(), size, &error) != 1) {
    forget(&error);
    return "";
  }
  // Built from the pointer, not from `size`, so that the terminating zero stays out of the string.
  return std::string(reinterpret_cast<const char*>(name.data()));
}

bool set_parent(libvmdk_handle_t* child, libvmdk_handle_t* parent) {
  libvmdk_error_t* error = nullptr;
  const bool linked = libvmdk_handle_set_parent_handle(child, parent, &error) == 1;
  forget(&error);
  return linked;
}

APIRET read_vmdk(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                 std::size_t length) {
  vmdk_image* image = static_cast<vmdk_image*>(reader->state);
  // Covers every library read that read_in_full makes for this request.
  std::lock_guard<std::mutex> lock(image->mutex);
  return read_in_full(
      [image](std::uint64_t at, unsigned char* into, std::size_t size) {
        libvmdk_error_t* error = nullptr;
        const ssize_t got = libvmdk_handle_read_buffer_at_offset(image->chain.front(), into, size,
                                                                 static_cast<off64_t>(at), &error);
        forget(&error);
        return got;
      },
      offset, buffer, length);
}

// Positional, so the order has to match the members of image_chain_ops.
constexpr image_chain_ops<libvmdk_handle_t> kChainOps = {open_one, parent_file_of, set_parent,
                                                         free_handle};

}  // namespace

APIRET open_vmdk_reader(const char* path, disk_reader* reader) {
  vmdk_image* image = new (std::nothrow) vmdk_image;
  if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = open_image_chain(path, kChainOps, &image->chain);
  size64_t media_size = 0;
  if (rc == NO_ERROR) {
    libvmdk_error_t* error = nullptr;
    if (libvmdk_handle_get_media_size(image->chain.front(), &media_size, &error) != 1)
      rc = ERROR_INVALID_DATA;
    forget(&error);
    // Deleting the image frees only the vector of pointers, so the handles of a chain that opened
    // must be released first.
    if (rc != NO_ERROR)
      for (libvmdk_handle_t* handle : image->chain) free_handle(&handle);
  }
  if (rc != NO_ERROR) {
    delete image;
    return rc;
  }
  set_image_reader(reader, media_size, read_vmdk, image);
  return NO_ERROR;
}

#else  // built without libvmdk

// Lets callers link without libvmdk; they get the return code and an unchanged `reader`.
APIRET open_vmdk_reader(const char*, disk_reader*) { return ERROR_NOT_SUPPORTED; }

#endif
