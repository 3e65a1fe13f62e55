// NTFS keeps a small file's data inside the file's MFT record, and writes
// each record with the last two bytes of every 512-byte stride replaced by
// the record's update sequence number (the bytes they stand for are kept
// in the record's header, in its update sequence array).  As they lie on
// the disk, such a file's bytes are wrong at those places, and a
// compressed container kept there decodes as damaged.  The decoders read
// the disk through this, which puts the bytes back in every whole record
// whose sequence is intact, as NTFS itself does when it reads one.
#ifndef PLATTERHUNT_SEARCH_RECORD_FIXUPS_H_
#define PLATTERHUNT_SEARCH_RECORD_FIXUPS_H_

#include <cstddef>
#include <cstdint>

// The largest MFT record (4 KiB, on disks of 4 KiB sectors): a window that
// begins this far before a byte holds the start of the record around it.
constexpr std::size_t kMaxMftRecordBytes = 4096;

// Restores every MFT record that starts at a 512-byte boundary of the disk
// and lies wholly within bytes[0, length), which hold the disk's bytes
// from `disk_offset` on.  Returns how many records it restored.
std::size_t restore_mft_records(unsigned char* bytes, std::size_t length,
                                std::uint64_t disk_offset);

#endif  // PLATTERHUNT_SEARCH_RECORD_FIXUPS_H_
