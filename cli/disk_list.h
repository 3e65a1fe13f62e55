// /DISKS: the disk table as the program sees it, one line per disk that
// /DISK: can name (1 to 9): its path, kind, size and geometry, or why it
// cannot be opened.  Nothing is read from the disks but what opening and
// measuring them reads.
#ifndef PLATTERHUNT_CLI_DISK_LIST_H_
#define PLATTERHUNT_CLI_DISK_LIST_H_

// Prints the table; the exit status 0.
int list_disks();

#endif  // PLATTERHUNT_CLI_DISK_LIST_H_
