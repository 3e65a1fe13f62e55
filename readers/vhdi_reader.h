// Microsoft Virtual Hard Disks, VHD (fixed, dynamic, differencing) and VHDX,
// read through libvhdi, with the parents of a differencing disk, every file
// opened at once.
#ifndef PLATTERHUNT_READERS_VHDI_READER_H_
#define PLATTERHUNT_READERS_VHDI_READER_H_

#include "readers/disk_reader.h"

// ERROR_OPEN_FAILED when a parent file is missing, ERROR_INVALID_DATA for a
// damaged disk, ERROR_NOT_SUPPORTED without libvhdi.
APIRET open_vhdi_reader(const char* path, disk_reader* reader);

#endif  // PLATTERHUNT_READERS_VHDI_READER_H_
