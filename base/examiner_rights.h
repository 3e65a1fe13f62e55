// Files are opened and made with the examiner's rights, never with the
// root that reading a whole disk needs: the report and dump directory the
// examiner names, a keyword list, and every file an image names for itself
// (a backing, parent or extent file).  Under sudo an open that the examiner
// may not make fails as it would for them, and what is made belongs to them.
//
// Where the examiner is someone else than this process, the operation runs
// in a short-lived child that has become the examiner (base/identity.h) and
// hands its descriptor back over a socket pair.
#ifndef PLATTERHUNT_BASE_EXAMINER_RIGHTS_H_
#define PLATTERHUNT_BASE_EXAMINER_RIGHTS_H_

#include <sys/types.h>

#include "base/identity.h"

// Whose rights file operations use from now on; unchanged_identity() (the
// default) means this process's own.
void set_examiner(const process_identity& examiner);
const process_identity& examiner();

// An operation on files: 0 with a descriptor in `*fd` (or -1 when it makes
// none), or an errno value.  It may run in a child between fork and exit:
// only system calls there, nothing that allocates or locks.
using file_operation = int (*)(const void* context, int* fd);

// Runs `operation` with the examiner's rights and hands back what it gave.
// 0, or an errno value (of the operation, or of the helper that ran it).
int with_examiner_rights(file_operation operation, const void* context, int* fd);

// openat(dir_fd, path, flags | O_CLOEXEC, mode) with the examiner's rights.
int open_as_examiner(int dir_fd, const char* path, int flags, mode_t mode, int* fd);

// mkdir(path, mode) with the examiner's rights; 0 or an errno value.
int make_directory_as_examiner(const char* path, mode_t mode);

#endif  // PLATTERHUNT_BASE_EXAMINER_RIGHTS_H_
