// Expert Witness images (E01), in one or more segments (.E01, .E02, ...),
// read through libewf.  Every segment is found from the first and opened at
// once.  What the image does not hold is never served as data: a set with a
// segment missing or cut short is refused, and a chunk whose checksum fails
// fails the read that needs it with ERROR_CRC.
#ifndef PLATTERHUNT_READERS_EWF_READER_H_
#define PLATTERHUNT_READERS_EWF_READER_H_

#include <string>
#include <vector>

#include "readers/disk_reader.h"

// ERROR_OPEN_FAILED when a segment is missing between others,
// ERROR_INVALID_DATA when the set is damaged or ends early (a last segment
// missing or cut short), ERROR_NOT_SUPPORTED without libewf.
// The later segments are opened as the files beside evidence are
// (image_paths.h); one the examiner names in `chain` is opened as the disk is.
APIRET open_ewf_reader(const char* path, const std::vector<std::string>& chain,
                       disk_reader* reader);

#endif  // PLATTERHUNT_READERS_EWF_READER_H_
