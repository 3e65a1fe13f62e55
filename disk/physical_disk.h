// Access to a whole physical disk: its handle, its geometry, and reads of
// whole tracks by cylinder and head.  Each operation returns the system's
// return code unchanged (0 = success); the caller reports it.
#ifndef PLATTERHUNT_DISK_PHYSICAL_DISK_H_
#define PLATTERHUNT_DISK_PHYSICAL_DISK_H_

#include <cstdint>
#include <vector>

#include "base/geometry.h"
#include "base/return_codes.h"
#include "platform/physical_disk_services.h"

// Everything a run keeps about the disk it reads.
struct physical_disk {
  std::uint16_t handle;
  TRACKLAYOUT layout;
  // In/out length words handed to the IOCtl requests.  The parameter word is
  // set once; the data word of the reads is set before the first read only.
  std::uint32_t params_length;
  std::uint32_t read_data_length;
  bool read_data_length_set;
};

// Prepares `disk` and obtains the IOCtl handle for the disk named by
// `disk_designator` ("1:" .. "9:", three bytes with the terminator).  A
// failure is also noted in words (base/failure_note.h).
APIRET open_physical_disk(const char* disk_designator, physical_disk* disk);

// Makes the disk table one disk, the image file or device at `path` as it
// is written (no ':' or '@' in it means anything), for the rest of the
// process.
void name_disk_by_path(const char* path);

// How many disks the system's table has.
APIRET count_physical_disks(std::uint16_t* count);

// What an open disk is, for people (describe_physical_disk).
APIRET describe_disk(const physical_disk* disk, physical_disk_identity* identity);

// Bytes of the disk beside its tracks (read_physical_bytes).
APIRET read_disk_bytes(const physical_disk* disk, std::uint64_t offset, void* buffer,
                       std::size_t length);

// The descriptors the disk reads through (disk_descriptors).
APIRET descriptors_of_disk(const physical_disk* disk, std::vector<int>* fds);

// Closes the disk for good (release_physical_disk).
APIRET close_physical_disk(physical_disk* disk);

// No reading ahead any more, so that the process may fork (settle_physical_disk).
APIRET settle_disk(const physical_disk* disk);

// The search of `disk` does next to no work per byte (see
// expect_light_search); before the first read.
APIRET expect_light_disk_search(const physical_disk* disk);

// A second thread may read the disk beside its tracks at the cost of the
// copy alone (reads_side_by_side).
APIRET disk_reads_side_by_side(const physical_disk* disk, bool* side_by_side);

APIRET query_disk_geometry(physical_disk* disk, disk_geometry* geometry);

// Lists sectors 1..sectors_per_track, 512 bytes each, in the track layout.
// Needs sectors_per_track <= kTrackLayoutMaxSectors.
void build_track_layout(physical_disk* disk, std::uint16_t sectors_per_track);

// Reads one whole track into track_buffer: sectors 1, 2, ... back to back.
APIRET read_track(physical_disk* disk, std::uint16_t cylinder, std::uint16_t head,
                  unsigned char* track_buffer, std::uint32_t track_bytes);

// Up to `max_tracks` whole tracks from cylinder:head on, in the services'
// memory, valid until the next request (view_physical_tracks).  The run
// reads its range this way, in pieces of many tracks; read_track remains the
// request for one track into the caller's buffer.
APIRET view_tracks(physical_disk* disk, std::uint16_t cylinder, std::uint16_t head,
                   std::uint32_t max_tracks, track_view* view);

#endif  // PLATTERHUNT_DISK_PHYSICAL_DISK_H_
