// The physical-disk services the program talks to: obtain an IOCtl handle for
// a whole physical disk, ask its geometry, read a whole track.  This is the
// only way the program reaches a disk.  Behind it, disks are Linux block
// devices or disk-image files named by the disk table (see disk_table.h).
//
// Every call returns 0 on success or one of the codes of base/return_codes.h.
#ifndef PLATTERHUNT_PLATFORM_PHYSICAL_DISK_SERVICES_H_
#define PLATTERHUNT_PLATFORM_PHYSICAL_DISK_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/return_codes.h"

// DosPhysicalDisk functions.
constexpr std::uint32_t INFO_COUNT_PARTITIONABLE_DISKS = 1;
constexpr std::uint32_t INFO_GETIOCTLHANDLE = 2;

// DosDevIOCtl category and functions for physical disks.
constexpr std::uint32_t IOCTL_PHYSICALDISK = 9;
constexpr std::uint32_t PDSK_GETPHYSDEVICEPARAMS = 0x63;
constexpr std::uint32_t PDSK_READPHYSTRACK = 0x64;

constexpr int kTrackLayoutMaxSectors = 256;

#pragma pack(push, 1)
// Geometry block filled by PDSK_GETPHYSDEVICEPARAMS: eight 16-bit words.
struct DEVICEPARAMETERBLOCK {
  std::uint16_t reserved1;
  std::uint16_t cylinders;
  std::uint16_t heads;
  std::uint16_t sectors_per_track;
  std::uint16_t reserved2[4];
};

struct TRACKLAYOUT_ENTRY {
  std::uint16_t sector_number;  // 1-based within the track
  std::uint16_t sector_size;    // always 512
};

// Parameter packet of PDSK_READPHYSTRACK: which track, and which of its
// sectors, in the order they are to land in the data packet.
struct TRACKLAYOUT {
  std::uint8_t command;
  std::uint16_t head;
  std::uint16_t cylinder;
  std::uint16_t first_sector;  // index of the first table entry to read
  std::uint16_t sector_count;
  TRACKLAYOUT_ENTRY table[kTrackLayoutMaxSectors];
};
#pragma pack(pop)

static_assert(sizeof(DEVICEPARAMETERBLOCK) == 16, "geometry block is 16 bytes");
static_assert(sizeof(TRACKLAYOUT) == 1033, "track layout is 1033 bytes");

// function INFO_COUNT_PARTITIONABLE_DISKS: result receives the number of
// disks in the table (2 bytes); no params.
// function INFO_GETIOCTLHANDLE: params is the disk designator ("1:" plus its
// terminator, 3 bytes); result receives the 16-bit handle (2 bytes).
// A failure is also noted in words (base/failure_note.h): which disk or
// file, and why.
APIRET DosPhysicalDisk(std::uint32_t function, void* result, std::uint32_t result_length,
                       const void* params, std::uint32_t params_length);

// Category IOCTL_PHYSICALDISK requests on a handle from DosPhysicalDisk.  The
// maximum lengths bound what is read from and written to the packets; the
// in/out length words receive the lengths actually used.
APIRET DosDevIOCtl(std::uint32_t handle, std::uint32_t category, std::uint32_t function,
                   void* params, std::uint32_t params_length_max, std::uint32_t* params_length_io,
                   void* data, std::uint32_t data_length_max, std::uint32_t* data_length_io);

// Beyond the requests above, which the program was first written for: many
// whole tracks at once, in memory the services keep, so that the program
// searches the bytes where they landed instead of copying every track.
struct track_view {
  const unsigned char* bytes;  // the tracks, 512-byte sectors 1, 2, ... of each, back to back
  std::uint32_t tracks;        // how many, at least 1
};

// Up to `max_tracks` consecutive tracks of the disk of `handle` (after the
// geometry request), from cylinder:head on, head after head and then on to
// the next cylinder, never past the last one.  The view stays valid until
// the next request on the handle.  A track that cannot be read is never
// given: the tracks before it are, and the request that starts at it
// returns its code, the same one PDSK_READPHYSTRACK would.
APIRET view_physical_tracks(std::uint32_t handle, std::uint16_t cylinder, std::uint16_t head,
                            std::uint32_t max_tracks, track_view* view);

// What the disk of `handle` is, for people: where it is, what kind of disk
// or image, how large, and its own logical sector size.
struct physical_disk_identity {
  char path[4096];
  char kind[64];  // "block device", "raw image", "E01 image, 3 segments", ...
  char format[16];  // of its bytes: "raw", "split raw", "E01", "qcow2", ...
  std::uint64_t size_bytes;
  std::uint32_t sector_bytes;
  char warning[1024];  // how it is read, that a person should know; or ""
};

APIRET describe_physical_disk(std::uint32_t handle, physical_disk_identity* identity);

// Reads [offset, offset + length) of the disk of `handle` straight from the
// disk, beside the tracks: bytes past its end read as zeros.  For what is
// not searched track by track (the file systems of the disk).
APIRET read_physical_bytes(std::uint32_t handle, std::uint64_t offset, void* buffer,
                           std::size_t length);

// The descriptors the disk of `handle` reads through (its files, devices,
// and the connections to an image server): all a process that reads it and
// nothing else needs to keep.
APIRET disk_descriptors(std::uint32_t handle, std::vector<int>* fds);

// Closes the disk of `handle` for good: its reading ahead ends, and its
// reader closes what it holds (files, image servers).  The handle then
// names no disk.  Not on the way of a search, which keeps its disk to the
// end of the process: for listing disks, one after another.
APIRET release_physical_disk(std::uint32_t handle);

// Says that the search of the disk of `handle` does next to no work per
// byte (the boot signature: two bytes of every sector), or reads ahead on a
// thread of its own: a read-ahead that only copies out of the page cache
// early would then only add the hand-over between threads, and is not
// started.  Before the first read.
APIRET expect_light_search(std::uint32_t handle);

// Whether the disk of `handle` is an image file read out of the page cache
// (raw, split raw): a second thread then reads it with read_physical_bytes
// beside the tracks at the cost of its copy alone.
APIRET reads_side_by_side(std::uint32_t handle, bool* side_by_side);

// Ends the disk's reading ahead: afterwards no read is in flight and none
// starts on its own, so that the process may fork.  Tracks are still read,
// directly.
APIRET settle_physical_disk(std::uint32_t handle);

#endif  // PLATTERHUNT_PLATFORM_PHYSICAL_DISK_SERVICES_H_
