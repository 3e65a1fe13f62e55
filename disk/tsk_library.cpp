/*
 * Loads The Sleuth Kit's library at run time and fills one table of function pointers that the
 * whole process shares. The library is opened first, into the global scope, and then each function
 * is looked up by name. The outcome of the first call is kept in static variables, so later calls
 * return the same table or the same failure.
 */
#include "disk/tsk_library.h"

#include <dlfcn.h>

namespace {

// Looks `name` up into `*function`; false when it is missing.
template <typename Function>
bool look_up(const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
  return *function != nullptr;
}

// Fills the table; on failure `*missing` names the first absent function in the order listed, and
// the others may be set already.
bool look_up_all(tsk_library* library, std::string* missing) {
  struct entry {
    const char* name;
    bool found;
  };
  // Each name must match its field: the cast in look_up accepts any pointer type, so the compiler
  // would not notice a mix-up.
  const entry entries[] = {
      {"tsk_img_open_external", look_up("tsk_img_open_external", &library->img_open_external)},
      {"tsk_img_close", look_up("tsk_img_close", &library->img_close)},
      {"tsk_vs_open", look_up("tsk_vs_open", &library->vs_open)},
      {"tsk_vs_part_get", look_up("tsk_vs_part_get", &library->vs_part_get)},
      {"tsk_vs_close", look_up("tsk_vs_close", &library->vs_close)},
      {"tsk_fs_open_img", look_up("tsk_fs_open_img", &library->fs_open_img)},
      {"tsk_fs_close", look_up("tsk_fs_close", &library->fs_close)},
      {"tsk_fs_type_toname", look_up("tsk_fs_type_toname", &library->fs_type_toname)},
      {"tsk_fs_dir_walk", look_up("tsk_fs_dir_walk", &library->fs_dir_walk)},
      {"tsk_fs_file_open_meta", look_up("tsk_fs_file_open_meta", &library->fs_file_open_meta)},
      {"tsk_fs_file_walk", look_up("tsk_fs_file_walk", &library->fs_file_walk)},
      {"tsk_fs_file_walk_type", look_up("tsk_fs_file_walk_type", &library->fs_file_walk_type)},
      {"tsk_fs_file_close", look_up("tsk_fs_file_close", &library->fs_file_close)},
      {"tsk_fs_file_attr_getsize",
       look_up("tsk_fs_file_attr_getsize", &library->fs_file_attr_getsize)},
      {"tsk_fs_file_attr_get_idx",
       look_up("tsk_fs_file_attr_get_idx", &library->fs_file_attr_get_idx)},
      {"tsk_fs_attr_read", look_up("tsk_fs_attr_read", &library->fs_attr_read)},
      {"tsk_error_get_errstr", look_up("tsk_error_get_errstr", &library->error_get_errstr)},
      {"tsk_error_reset", look_up("tsk_error_reset", &library->error_reset)},
  };
  for (const entry& e : entries)
    if (!e.found) {
      *missing = e.name;
      return false;
    }
  return true;
}

}  // namespace

const tsk_library* load_tsk_library(std::string* error) {
  static tsk_library library;
  static bool loaded = false;
  static std::string failure;
  // A failure is not tried again: its text is never empty, which keeps later calls out of here.
  if (!loaded && failure.empty()) {
    // Global, so that the lookups below find its functions, or those put
    // before them.
    if (dlopen(PLATTERHUNT_TSK_LIBRARY, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      // Read at once, since another dl call could replace the message; dlerror may return null.
      const char* why = dlerror();
      failure = std::string("The Sleuth Kit's library cannot be loaded: ") +
                (why != nullptr ? why : PLATTERHUNT_TSK_LIBRARY);
    } else {
      std::string missing;
      if (look_up_all(&library, &missing))
        loaded = true;
      else
        failure = std::string("The Sleuth Kit's library ") + PLATTERHUNT_TSK_LIBRARY + " lacks " +
                  missing;
    }
  }
  // A partly filled table is never handed out.
  if (!loaded) {
    *error = failure;
    return nullptr;
  }
  // The library is never closed here, so these pointers stay valid while the process runs.
  return &library;
}
