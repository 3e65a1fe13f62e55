// Who a process runs as, and becoming someone for good.
//
// Reading a whole disk needs root, so people run the program with sudo.
// Three identities follow from that:
//   the examiner: the person who asked for the search (SUDO_UID and
//     SUDO_GID with that user's own groups), who owns every file the run
//     makes and whose rights decide what it may read and write;
//   the run itself after the disk is open: the examiner;
//   a parser of what a disk holds (the walk of the file systems, the image
//     server): the examiner without supplementary groups, or the user
//     nobody in a run as root that sudo did not start.
#ifndef PLATTERHUNT_BASE_IDENTITY_H_
#define PLATTERHUNT_BASE_IDENTITY_H_

#include <sys/types.h>

// Supplementary groups kept at most; a user in more keeps the first ones.
constexpr int kMaxIdentityGroups = 64;

struct process_identity {
  bool switch_needed;  // false: stay as the process is
  uid_t uid;
  gid_t gid;
  int group_count;  // supplementary groups
  gid_t groups[kMaxIdentityGroups];
};

// The identity of a process that stays as it is.
process_identity unchanged_identity();

// The examiner `uid`, `gid` with the user's own supplementary groups as the
// system lists them (none when the user has no entry).
process_identity examiner_identity(uid_t uid, gid_t gid);

// The identity for parsers: the examiner without groups when `examiner`
// switches, nobody when the process is root otherwise, and no switch when
// it is not root.
process_identity parser_identity(const process_identity& examiner);

// Becomes `identity` for good: groups, then group, then user, and makes
// sure root cannot be had back.  0, or the errno of the step that failed
// (EPERM when root could be had back afterwards).  Only system calls: safe
// in a child between fork and exec.
int become_identity(const process_identity& identity);

#endif  // PLATTERHUNT_BASE_IDENTITY_H_
