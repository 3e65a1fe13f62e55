/*
 * Opens a physical disk with OS/2-style Dos calls, asks its geometry and reads single tracks by
 * IOCtl, and hands the other requests on to the platform's services by the disk's handle. One
 * physical_disk carries the state between calls: the handle, the track layout and the two length
 * words. A caller opens the disk, queries the geometry, builds the layout from its sectors per
 * track, and only then calls read_track; view_tracks needs the handle alone.
 */
#include "disk/physical_disk.h"

#include <cstring>

#include "platform/disk_table.h"

APIRET open_physical_disk(const char* disk_designator, physical_disk* disk) {
  // Clears read_data_length_set too, so that the first read_track sets its length word. Filling
  // with zeros needs physical_disk to stay a plain struct.
  std::memset(disk, 0, sizeof *disk);
  disk->params_length = sizeof(TRACKLAYOUT);
  std::uint16_t handle = 0;
  APIRET rc = DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, sizeof handle, disk_designator, 3);
  // After a failure the handle in `disk` stays 0.
  if (rc == NO_ERROR) disk->handle = handle;
  return rc;
}

void name_disk_by_path(const char* path) { use_only_disk(path); }

APIRET count_physical_disks(std::uint16_t* count) {
  *count = 0;
  return DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, count, sizeof *count, nullptr, 0);
}

APIRET describe_disk(const physical_disk* disk, physical_disk_identity* identity) {
  return describe_physical_disk(disk->handle, identity);
}

APIRET read_disk_bytes(const physical_disk* disk, std::uint64_t offset, void* buffer,
                       std::size_t length) {
  return read_physical_bytes(disk->handle, offset, buffer, length);
}

APIRET descriptors_of_disk(const physical_disk* disk, std::vector<int>* fds) {
  return disk_descriptors(disk->handle, fds);
}

APIRET close_physical_disk(physical_disk* disk) { return release_physical_disk(disk->handle); }

APIRET settle_disk(const physical_disk* disk) { return settle_physical_disk(disk->handle); }

APIRET disk_reads_side_by_side(const physical_disk* disk, bool* side_by_side) {
  return reads_side_by_side(disk->handle, side_by_side);
}

APIRET expect_light_disk_search(const physical_disk* disk) {
  return expect_light_search(disk->handle);
}

APIRET query_disk_geometry(physical_disk* disk, disk_geometry* geometry) {
  std::uint8_t command = 0;
  DEVICEPARAMETERBLOCK block{};
  std::uint32_t data_length = sizeof block;
  APIRET rc = DosDevIOCtl(disk->handle, IOCTL_PHYSICALDISK, PDSK_GETPHYSDEVICEPARAMS, &command,
                          sizeof command, &disk->params_length, &block, sizeof block, &data_length);
  // On failure `*geometry` is left as the caller had it.
  if (rc != NO_ERROR) return rc;
  geometry->cylinders = block.cylinders;
  geometry->heads = block.heads;
  geometry->sectors_per_track = block.sectors_per_track;
  return NO_ERROR;
}

// Fills what is the same for every track; read_track adds head and cylinder. With 63 sectors,
// table[0] names sector 1 and table[62] sector 63.
void build_track_layout(physical_disk* disk, std::uint16_t sectors_per_track) {
  TRACKLAYOUT& layout = disk->layout;
  layout.command = 0;
  layout.first_sector = 0;
  layout.sector_count = sectors_per_track;
  for (std::uint16_t i = 0; i < sectors_per_track; ++i) {
    layout.table[i].sector_number = static_cast<std::uint16_t>(i + 1);
    layout.table[i].sector_size = kSectorSize;
  }
}

APIRET read_track(physical_disk* disk, std::uint16_t cylinder, std::uint16_t head,
                  unsigned char* track_buffer, std::uint32_t track_bytes) {
  disk->layout.head = head;
  disk->layout.cylinder = cylinder;
  // Later reads pass the word on as the request before left it, whatever their track_bytes.
  if (!disk->read_data_length_set) {
    disk->read_data_length = track_bytes;
    disk->read_data_length_set = true;
  }
  return DosDevIOCtl(disk->handle, IOCTL_PHYSICALDISK, PDSK_READPHYSTRACK, &disk->layout,
                     sizeof disk->layout, &disk->params_length, track_buffer, track_bytes,
                     &disk->read_data_length);
}

APIRET view_tracks(physical_disk* disk, std::uint16_t cylinder, std::uint16_t head,
                   std::uint32_t max_tracks, track_view* view) {
  return view_physical_tracks(disk->handle, cylinder, head, max_tracks, view);
}
