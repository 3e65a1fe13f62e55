// The Sleuth Kit's library, loaded when a walk of the file systems starts,
// never before.  It pulls in some thirty libraries of its own (for image
// formats and network access the walk never uses) whose loading costs every
// run of the program about 20 ms; loaded here, only the process that walks
// pays for it.  Its functions are looked up in the process's global scope,
// so that one put before them (LD_PRELOAD) stands in for them as it would
// for a library linked in.
#ifndef PLATTERHUNT_DISK_TSK_LIBRARY_H_
#define PLATTERHUNT_DISK_TSK_LIBRARY_H_

#include <tsk/libtsk.h>

#include <string>

struct tsk_library {
  decltype(&tsk_img_open_external) img_open_external;
  decltype(&tsk_img_close) img_close;
  decltype(&tsk_vs_open) vs_open;
  decltype(&tsk_vs_part_get) vs_part_get;
  decltype(&tsk_vs_close) vs_close;
  decltype(&tsk_fs_open_img) fs_open_img;
  decltype(&tsk_fs_close) fs_close;
  decltype(&tsk_fs_type_toname) fs_type_toname;
  decltype(&tsk_fs_dir_walk) fs_dir_walk;
  decltype(&tsk_fs_file_open_meta) fs_file_open_meta;
  decltype(&tsk_fs_file_walk) fs_file_walk;
  decltype(&tsk_fs_file_walk_type) fs_file_walk_type;
  decltype(&tsk_fs_file_close) fs_file_close;
  decltype(&tsk_fs_file_attr_getsize) fs_file_attr_getsize;
  decltype(&tsk_fs_file_attr_get_idx) fs_file_attr_get_idx;
  decltype(&tsk_fs_attr_read) fs_attr_read;
  decltype(&tsk_error_get_errstr) error_get_errstr;
  decltype(&tsk_error_reset) error_reset;
};

// The library's functions, loaded on the first call.  Null, with the
// reason in `*error`, when it cannot be loaded.
const tsk_library* load_tsk_library(std::string* error);

#endif  // PLATTERHUNT_DISK_TSK_LIBRARY_H_
