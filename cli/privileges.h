// Giving up root once the disk is open.  Reading a whole disk needs root, so
// people run the program with sudo; everything after the open (reading and
// scanning the disk's content, writing dump files) runs as the person who
// asked for it.
#ifndef PLATTERHUNT_CLI_PRIVILEGES_H_
#define PLATTERHUNT_CLI_PRIVILEGES_H_

#include <sys/types.h>

// Who the program should become, from SUDO_UID and SUDO_GID.
struct privilege_target {
  bool switch_needed;  // running as root, started by sudo for another user
  uid_t uid;
  gid_t gid;
};

// Reads the environment.  Returns 0, or the exit status 1 after printing an
// "Error: " line when SUDO_UID or SUDO_GID is not a plain number.
int find_privilege_target(privilege_target* target);

// Switches to the target user for good: supplementary groups (the user's, or
// none), then the group, then the user, and makes sure root cannot be had
// back.  Returns 0, or the exit status 1 after printing an "Error: " line.
int give_up_root(const privilege_target& target);

#endif  // PLATTERHUNT_CLI_PRIVILEGES_H_
