// QEMU copy-on-write images (qcow2, and qcow version 1 and 3) read through
// libqcow, with their chain of backing files, each opened at once.
#ifndef PLATTERHUNT_READERS_QCOW_READER_H_
#define PLATTERHUNT_READERS_QCOW_READER_H_

#include "readers/disk_reader.h"

// ERROR_OPEN_FAILED when a backing file is missing, ERROR_NOT_SUPPORTED for
// an encrypted image, a backing file that is not qcow, or without libqcow,
// ERROR_INVALID_DATA for a damaged image.
APIRET open_qcow_reader(const char* path, disk_reader* reader);

#endif  // PLATTERHUNT_READERS_QCOW_READER_H_
