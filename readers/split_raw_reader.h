// A raw image split into pieces, NAME.001, NAME.002, ... (or NAME.000,
// NAME.001, ...), read in order as one disk.  Every piece but the last must
// be whole sectors, and no number may be missing between the first and the
// last piece.
#ifndef PLATTERHUNT_READERS_SPLIT_RAW_READER_H_
#define PLATTERHUNT_READERS_SPLIT_RAW_READER_H_

#include <string>
#include <vector>

#include "readers/disk_reader.h"

// `first_piece` names the first piece (ending in .000 or .001).  Every piece
// is opened now.  ERROR_OPEN_FAILED when a number is missing between pieces,
// ERROR_INVALID_DATA when a piece other than the last is not whole sectors.
// The later pieces are opened as the files beside evidence are
// (image_paths.h); one the examiner names in `chain` is opened as the disk is.
APIRET open_split_raw_reader(const char* first_piece, const std::vector<std::string>& chain,
                             disk_reader* reader);

#endif  // PLATTERHUNT_READERS_SPLIT_RAW_READER_H_
