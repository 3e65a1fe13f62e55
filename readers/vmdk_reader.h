// VMware disks (VMDK) read through libvmdk: a descriptor file with its
// extent files, or a sparse extent on its own, and the parents of a
// differencing disk, every file opened at once.
#ifndef PLATTERHUNT_READERS_VMDK_READER_H_
#define PLATTERHUNT_READERS_VMDK_READER_H_

#include "readers/disk_reader.h"

// ERROR_OPEN_FAILED when an extent or parent file is missing,
// ERROR_INVALID_DATA for a damaged disk, ERROR_NOT_SUPPORTED without libvmdk.
APIRET open_vmdk_reader(const char* path, disk_reader* reader);

#endif  // PLATTERHUNT_READERS_VMDK_READER_H_
