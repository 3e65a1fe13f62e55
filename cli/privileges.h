// Who asked for the search, and giving up root once the disk is open.
// Reading a whole disk needs root, so people run the program with sudo;
// everything after the open (reading and scanning the disk's content,
// writing dump files) runs as the person who asked for it, and every file
// that person names is opened with their rights from the start
// (base/examiner_rights.h).
#ifndef PLATTERHUNT_CLI_PRIVILEGES_H_
#define PLATTERHUNT_CLI_PRIVILEGES_H_

#include "base/identity.h"

// The examiner, from SUDO_UID and SUDO_GID when the program runs as root
// under sudo for another user; otherwise no switch.  Returns 0, or the exit
// status 1 after printing an "Error: " line when SUDO_UID or SUDO_GID is
// not a plain number.
int find_examiner(process_identity* examiner);

// Becomes the examiner for good (base/identity.h).  Returns 0, or the exit
// status 1 after printing an "Error: " line.
int give_up_root(const process_identity& examiner);

#endif  // PLATTERHUNT_CLI_PRIVILEGES_H_
