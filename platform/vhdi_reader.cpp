/*
 * Reads virtual hard disk images through libvhdi, including differencing disks that depend on
 * parent files. open_vhdi_reader lets open_image_chain open the files with the four functions in
 * kChainOps, asks the first file for the media size, and installs read_vhdi with the vhdi_image as
 * its state. Reads then go to the first file alone, and the library follows the parent links.
 */
#include "platform/vhdi_reader.h"

#if PLATTERHUNT_HAVE_LIBVHDI

#include <libvhdi.h>
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/image_chain.h"

namespace {

// The mutex serialises reads, since they all share the library handles in `chain`.
struct vhdi_image {
  std::mutex mutex;
  std::vector<libvhdi_file_t*> chain;  // the disk first, then its parents
};

// The library's free also resets the pointer to null, so the same variable can be passed to the
// next call.
void forget(libvhdi_error_t** error) {
  if (*error != nullptr) libvhdi_error_free(error);
}

// Closes before freeing; an error from either step is dropped, as the handle is given up in both
// cases.
void free_file(libvhdi_file_t** file) {
  libvhdi_error_t* error = nullptr;
  libvhdi_file_close(*file, &error);
  forget(&error);
  libvhdi_file_free(file, &error);
  forget(&error);
}

APIRET open_one(const std::string& path, libvhdi_file_t** file) {
  struct stat info;
  // Checked first so that a file that cannot be reached gives ERROR_OPEN_FAILED, while one the
  // library rejects gives ERROR_INVALID_DATA.
  if (stat(path.c_str(), &info) != 0) return ERROR_OPEN_FAILED;
  libvhdi_error_t* error = nullptr;
  if (libvhdi_file_initialize(file, &error) != 1) {
    forget(&error);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (libvhdi_file_open(*file, path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
    forget(&error);
    // The handle exists by now although the open failed, so it is freed here and the caller has
    // nothing to release.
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
  // The size counts the terminating zero, so 1 means an empty name.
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

APIRET read_vhdi(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                 std::size_t length) {
  vhdi_image* image = static_cast<vhdi_image*>(reader->state);
  // Held for the whole request, which read_in_full may split into several library reads.
  std::lock_guard<std::mutex> lock(image->mutex);
  return read_in_full(
      [image](std::uint64_t at, unsigned char* into, std::size_t size) {
        libvhdi_error_t* error = nullptr;
        const ssize_t got = libvhdi_file_read_buffer_at_offset(image->chain.front(), into, size,
                                                               static_cast<off64_t>(at), &error);
        forget(&error);
        return got;
      },
      offset, buffer, length);
}

// Filled by position: the functions must stay in the order in which image_chain_ops declares its
// members.
constexpr image_chain_ops<libvhdi_file_t> kChainOps = {open_one, parent_file_of, set_parent,
                                                       free_file};

}  // namespace

APIRET open_vhdi_reader(const char* path, disk_reader* reader) {
  vhdi_image* image = new (std::nothrow) vhdi_image;
  if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = open_image_chain(path, kChainOps, &image->chain);
  size64_t media_size = 0;
  if (rc == NO_ERROR) {
    libvhdi_error_t* error = nullptr;
    if (libvhdi_file_get_media_size(image->chain.front(), &media_size, &error) != 1)
      rc = ERROR_INVALID_DATA;
    forget(&error);
    // The vector holds plain pointers, so `delete image` below would not close the files. They are
    // closed here, and only after a chain that opened in full.
    if (rc != NO_ERROR)
      for (libvhdi_file_t* file : image->chain) free_file(&file);
  }
  if (rc != NO_ERROR) {
    delete image;
    return rc;
  }
  set_image_reader(reader, media_size, read_vhdi, image);
  return NO_ERROR;
}

#else  // built without libvhdi

// Keeps the function defined in builds without the library, so callers link either way; `reader`
// is left untouched.
APIRET open_vhdi_reader(const char*, disk_reader*) { return ERROR_NOT_SUPPORTED; }

#endif
