// What the readers of image formats share: the chain of a differencing
// image (the image, then the file it names for what it does not hold, and so
// on, every file opened at once), reading a range in full through a library,
// and how such a reader is read ahead.
#ifndef PLATTERHUNT_READERS_IMAGE_CHAIN_H_
#define PLATTERHUNT_READERS_IMAGE_CHAIN_H_

#include <sys/types.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/failure_note.h"
#include "readers/disk_reader.h"
#include "readers/image_paths.h"

// A chain this long is a loop or a mistake.
constexpr int kMaxImageChain = 16;

// How one library does each step, for its own kind of handle.
template <typename Handle>
struct image_chain_ops {
  // Opens one file read-only; a return code on failure.
  APIRET (*open_one)(const std::string& path, Handle** handle);
  // The file it takes what it does not hold from, as named inside it, or "".
  std::string (*parent_of)(Handle* handle);
  // Makes `parent` the file `child` reads what it does not hold from.
  bool (*set_parent)(Handle* child, Handle* parent);
  void (*close)(Handle** handle);
  // The size of the disk the image holds; false on failure.
  bool (*media_size)(Handle* handle, std::uint64_t* size);
  // Reads up to `length` bytes at `offset` of the disk; the bytes read, or
  // <= 0 on failure.
  ssize_t (*read)(Handle* handle, std::uint64_t offset, unsigned char* buffer, std::size_t length);
};

// Opens `path` and every file its chain names, each relative to the file
// that names it, and links them.  On failure nothing stays open, and the
// failure is noted with the file it is about.
template <typename Handle>
APIRET open_image_chain(const std::string& path, const image_chain_ops<Handle>& ops,
                        std::vector<Handle*>* chain) {
  std::string current = path;
  APIRET rc = NO_ERROR;
  while (rc == NO_ERROR) {
    if (static_cast<int>(chain->size()) == kMaxImageChain) {
      note_failure("%s: a chain of more than %d backing or parent files", path.c_str(),
                   kMaxImageChain);
      rc = ERROR_INVALID_DATA;
      break;
    }
    Handle* handle = nullptr;
    // The library opens the file by its name: a FIFO or device there is
    // refused first, so that no open can wait.
    if (path_exists(current)) {
      rc = check_image_file(current, chain->empty() ? "the image" : "a file it builds on");
      if (rc != NO_ERROR) break;
    }
    rc = ops.open_one(current, &handle);
    if (rc != NO_ERROR) {
      note_chain_failure(path, current, rc);
      break;
    }
    chain->push_back(handle);
    const std::string parent = ops.parent_of(handle);
    if (parent.empty()) break;
    current = path_beside(current, parent);
  }
  for (std::size_t i = 0; rc == NO_ERROR && i + 1 < chain->size(); ++i) {
    if (!ops.set_parent((*chain)[i], (*chain)[i + 1])) {
      note_failure("%s: the files of its chain do not fit together", path.c_str());
      rc = ERROR_INVALID_DATA;
    }
  }
  if (rc != NO_ERROR) {
    for (Handle* handle : *chain) ops.close(&handle);
    chain->clear();
  }
  return rc;
}

// Calls `read(offset, buffer, length)` (a library's read at an offset,
// returning the bytes it gave or <= 0 on failure) until all are in.
template <typename Read>
APIRET read_in_full(Read read, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const auto got = read(offset + done, buffer + done, length - done);
    if (got <= 0) return ERROR_INVALID_DATA;
    done += static_cast<std::size_t>(got);
  }
  return NO_ERROR;
}

// Image libraries take one request at a time; decoding is read ahead in
// large pieces on the worker thread, overlapping with the search.
constexpr int kImageReadAheadRequests = 1;

// An open chain as a disk reader's state.  The libraries take one request
// at a time.
template <typename Handle>
struct image_chain {
  const image_chain_ops<Handle>* ops;
  std::mutex mutex;
  std::vector<Handle*> files;  // the image first, then what it takes from
};

template <typename Handle>
APIRET read_image_chain(const disk_reader* reader, std::uint64_t offset, unsigned char* buffer,
                        std::size_t length) {
  image_chain<Handle>* chain = static_cast<image_chain<Handle>*>(reader->state);
  std::lock_guard<std::mutex> lock(chain->mutex);
  return read_in_full(
      [chain](std::uint64_t at, unsigned char* into, std::size_t size) {
        return chain->ops->read(chain->files.front(), at, into, size);
      },
      offset, buffer, length);
}

// Opens the image at `path` with its chain as a disk reader; `kind` names
// the format, for people.
template <typename Handle>
APIRET open_image_chain_reader(const char* path, const image_chain_ops<Handle>& ops,
                               const char* kind, disk_reader* reader) {
  image_chain<Handle>* chain = new (std::nothrow) image_chain<Handle>;
  if (chain == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  chain->ops = &ops;
  APIRET rc = open_image_chain(path, ops, &chain->files);
  std::uint64_t size = 0;
  if (rc == NO_ERROR && !ops.media_size(chain->files.front(), &size)) {
    for (Handle* handle : chain->files) ops.close(&handle);
    note_failure("%s: the image does not say its size", path);
    rc = ERROR_INVALID_DATA;
  }
  if (rc != NO_ERROR) {
    delete chain;
    return rc;
  }
  set_file_reader(reader, size, kImageReadAheadRequests, read_image_chain<Handle>, chain, kind);
  const std::size_t more = chain->files.size() - 1;
  if (more > 0)
    set_reader_kind(reader, "%s, with %zu file%s it builds on", kind, more, more == 1 ? "" : "s");
  return NO_ERROR;
}

#endif  // PLATTERHUNT_READERS_IMAGE_CHAIN_H_
