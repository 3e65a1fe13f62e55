// /DISKS: the disk table as the program sees it, one line per disk that
// /DISK: can name (1 to 9): its path, kind, size and geometry, or why it
// cannot be opened.  Nothing is read from the disks but what opening and
// measuring them reads.
#ifndef PLATTERHUNT_CLI_DISK_LIST_H_
#define PLATTERHUNT_CLI_DISK_LIST_H_

// Prints the table (the one disk the command line names when
// `named_by_path`); the exit status 0.
int list_disks(bool named_by_path);

#endif  // PLATTERHUNT_CLI_DISK_LIST_H_
