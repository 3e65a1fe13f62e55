// Makes the walk of the file systems fail on purpose: loaded into the
// program by the tests with LD_PRELOAD, it stands in for the library's
// directory walk.  WALK_FAULT=crash aborts, WALK_FAULT=hang never returns.
#include <tsk/libtsk.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" uint8_t tsk_fs_dir_walk(TSK_FS_INFO*, TSK_INUM_T, TSK_FS_DIR_WALK_FLAG_ENUM,
                                   TSK_FS_DIR_WALK_CB, void*) {
  const char* fault = std::getenv("WALK_FAULT");
  if (fault != nullptr && std::strcmp(fault, "hang") == 0)
    for (;;) pause();
  std::abort();
}
