// Makes the walk of the file systems fail on purpose: loaded into the
// program by the tests with LD_PRELOAD, it stands in for the library's
// directory walk.  WALK_FAULT=crash aborts, WALK_FAULT=hang never returns,
// WALK_FAULT=identity writes the walking process's user and group ids to
// the file WALK_IDENTITY names and fails the walk.
#include <tsk/libtsk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" uint8_t tsk_fs_dir_walk(TSK_FS_INFO*, TSK_INUM_T, TSK_FS_DIR_WALK_FLAG_ENUM,
                                   TSK_FS_DIR_WALK_CB, void*) {
  const char* fault = std::getenv("WALK_FAULT");
  if (fault != nullptr && std::strcmp(fault, "hang") == 0)
    for (;;) pause();
  if (fault != nullptr && std::strcmp(fault, "identity") == 0) {
    if (FILE* out = std::fopen(std::getenv("WALK_IDENTITY"), "w")) {
      std::fprintf(out, "%u %u %d\n", static_cast<unsigned>(geteuid()),
                   static_cast<unsigned>(getegid()), getgroups(0, nullptr));
      std::fclose(out);
    }
    return 1;
  }
  std::abort();
}
