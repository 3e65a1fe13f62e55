/*
 * Resolves libnbd at run time instead of linking against it. The first call to the loader opens
 * the shared library and fills a static table of function pointers by symbol name. The outcome,
 * the table or a failure text, is kept in statics, so later calls repeat that answer without
 * another attempt.
 */
#include "readers/nbd_library.h"

#include <dlfcn.h>

namespace {

// Looks `name` up in `handle` into `*function`; false when it is missing.
template <typename Function>
bool look_up(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return *function != nullptr;
}

// The first function the library lacks, or "".
std::string look_up_all(void* handle, nbd_library* library) {
  struct entry {
    const char* name;
    bool found;
  };
  // Building this array performs the lookups, in the order listed, so the table is filled as far
  // as possible before the loop below looks for a gap. A function added to the struct needs an
  // entry here, or its pointer stays null unnoticed.
  const entry entries[] = {
      {"nbd_create", look_up(handle, "nbd_create", &library->create)},
      {"nbd_close", look_up(handle, "nbd_close", &library->close)},
      {"nbd_add_meta_context", look_up(handle, "nbd_add_meta_context", &library->add_meta_context)},
      {"nbd_can_meta_context", look_up(handle, "nbd_can_meta_context", &library->can_meta_context)},
      {"nbd_aio_connect_socket",
       look_up(handle, "nbd_aio_connect_socket", &library->aio_connect_socket)},
      {"nbd_aio_is_ready", look_up(handle, "nbd_aio_is_ready", &library->aio_is_ready)},
      {"nbd_aio_is_dead", look_up(handle, "nbd_aio_is_dead", &library->aio_is_dead)},
      {"nbd_aio_is_closed", look_up(handle, "nbd_aio_is_closed", &library->aio_is_closed)},
      {"nbd_poll", look_up(handle, "nbd_poll", &library->poll)},
      {"nbd_get_error", look_up(handle, "nbd_get_error", &library->get_error)},
      {"nbd_get_size", look_up(handle, "nbd_get_size", &library->get_size)},
      {"nbd_get_block_size", look_up(handle, "nbd_get_block_size", &library->get_block_size)},
      {"nbd_aio_pread", look_up(handle, "nbd_aio_pread", &library->aio_pread)},
      {"nbd_aio_block_status", look_up(handle, "nbd_aio_block_status", &library->aio_block_status)},
      {"nbd_aio_command_completed",
       look_up(handle, "nbd_aio_command_completed", &library->aio_command_completed)},
  };
  for (const entry& e : entries)
    if (!e.found) return e.name;
  return "";
}

}  // namespace

const nbd_library* load_nbd_library(std::string* error) {
  static nbd_library library;
  static bool loaded = false;
  static std::string failure;
  // A failed attempt leaves a non-empty text, which stops a retry just as success does.
  if (!loaded && failure.empty()) {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call.
    void* handle = dlopen(PLATTERHUNT_NBD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = dlerror();
      failure = std::string("libnbd cannot be loaded (package libnbd0): ") +
                (why != nullptr ? why : PLATTERHUNT_NBD_LIBRARY);
    } else {
      const std::string missing = look_up_all(handle, &library);
      if (missing.empty())
        loaded = true;
      else
        failure = std::string("libnbd ") + PLATTERHUNT_NBD_LIBRARY + " lacks " + missing;
    }
  }
  if (!loaded) {
    *error = failure;
    return nullptr;
  }
  // Points at static storage: callers must not free it, and it stays valid between calls.
  return &library;
}
