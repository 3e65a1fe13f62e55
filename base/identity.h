// Who a process that parses what a disk holds runs as.  Such a process
// (the walk of the file systems, the image server) never keeps root: under
// sudo it becomes the user who ran sudo, as root otherwise the user nobody.
#ifndef PLATTERHUNT_BASE_IDENTITY_H_
#define PLATTERHUNT_BASE_IDENTITY_H_

#include <sys/types.h>

struct process_identity {
  bool switch_needed;  // false: stay as the process is (it is not root)
  uid_t uid;
  gid_t gid;
};

// The identity for parsers: `sudo_uid`/`sudo_gid` when `under_sudo`, nobody
// when the process is root otherwise, and no switch when it is not root.
process_identity parser_identity(bool under_sudo, uid_t sudo_uid, gid_t sudo_gid);

// Becomes `identity` for good, with no supplementary groups, in a process
// that is about to parse: 0, or the errno of the step that failed (EPERM
// when root could be had back afterwards).
int become_identity(const process_identity& identity);

#endif  // PLATTERHUNT_BASE_IDENTITY_H_
