// Linux side of the physical-disk services: a handle is an open disk reader
// (a block device or a disk-image file), the geometry the disk presents, and
// the read-ahead that serves its tracks.
#include "platform/physical_disk_services.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/failure_note.h"
#include "base/geometry.h"
#include "platform/disk_table.h"
#include "platform/read_ahead.h"
#include "platform/track_pieces.h"
#include "readers/disk_opener.h"

namespace {

struct open_disk {
  std::string path;
  disk_reader* reader;  // lives as long as the handle: the read-ahead holds it
  bool explicit_geometry;
  disk_geometry geometry;  // set when known
  bool geometry_known;
  // Started by the first track read; stays null where the reader asks for
  // none or it cannot be had.
  bool ahead_started;
  bool light_search;  // expect_light_search
  read_ahead* ahead;
  track_pieces pieces;  // for view_physical_tracks, set up with the read-ahead
  std::vector<int> fds;  // opened by the disk's reader
};

// Handles are indexes + 1 into this table.  The program never releases a
// handle, so neither does the table: it is never destroyed, not even at exit
// (the read-ahead threads may still be using its readers then).
std::vector<open_disk>& open_disks() {
  static std::vector<open_disk>* disks = new std::vector<open_disk>;
  return *disks;
}

open_disk* disk_for_handle(std::uint32_t handle) {
  std::vector<open_disk>& disks = open_disks();
  if (handle == 0 || handle > disks.size()) return nullptr;
  // A released handle names no disk.
  return disks[handle - 1].reader != nullptr ? &disks[handle - 1] : nullptr;
}

// The descriptors open in this process, ascending: from /proc, or by asking
// each number where /proc is not there.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 65536; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// "1:" .. "9:" with its terminator.
bool designator_number(const char* designator, int* number) {
  if (designator[0] < '1' || designator[0] > '9' || designator[1] != ':' || designator[2] != '\0')
    return false;
  *number = designator[0] - '0';
  return true;
}

APIRET get_ioctl_handle(void* result, std::uint32_t result_length, const void* params,
                        std::uint32_t params_length) {
  if (result == nullptr || result_length < 2 || params == nullptr || params_length < 3)
    return ERROR_INVALID_PARAMETER;
  int number = 0;
  if (!designator_number(static_cast<const char*>(params), &number)) {
    note_failure("\"%.2s\" does not name a disk: /DISK: takes a digit 1 to 9",
                 static_cast<const char*>(params));
    return ERROR_INVALID_PARAMETER;
  }
  disk_table_entry entry;
  APIRET rc = lookup_disk(number, &entry);
  if (rc != NO_ERROR) return rc;
  std::vector<open_disk>& disks = open_disks();
  if (disks.size() >= 65535) return ERROR_TOO_MANY_OPEN_FILES;
  disk_reader* reader = new (std::nothrow) disk_reader{};
  if (reader == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const disk_open_options options{entry.explicit_format ? &entry.format : nullptr, entry.chain};
  const std::vector<int> before = open_descriptors();
  rc = open_disk_reader(entry.path.c_str(), options, reader);
  if (rc != NO_ERROR) {
    delete reader;
    note_failure_if_none("%s cannot be opened (rc 0x%02x)", entry.path.c_str(), rc);
    return rc;
  }
  // What the reader opened: every descriptor that is new since before.
  std::vector<int> opened;
  const std::vector<int> after = open_descriptors();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(opened));
  disks.push_back(open_disk{entry.path, reader, entry.explicit_geometry, entry.geometry,
                            entry.explicit_geometry, false, false, nullptr, track_pieces{},
                            std::move(opened)});
  std::uint16_t handle = static_cast<std::uint16_t>(disks.size());
  std::memcpy(result, &handle, sizeof handle);
  return NO_ERROR;
}

APIRET get_device_params(open_disk* disk, void* params, std::uint32_t params_length_max, void* data,
                         std::uint32_t data_length_max, std::uint32_t* data_length_io) {
  if (params == nullptr || params_length_max < 1 || data == nullptr ||
      data_length_max < sizeof(DEVICEPARAMETERBLOCK))
    return ERROR_INVALID_PARAMETER;
  if (!disk->explicit_geometry) {
    if (!derive_geometry(disk->reader->size_bytes, &disk->geometry)) {
      note_failure("%s: too large for a geometry of at most 65535 cylinders and heads",
                   disk->path.c_str());
      return ERROR_NOT_SUPPORTED;
    }
  }
  disk->geometry_known = true;
  DEVICEPARAMETERBLOCK block{};
  block.cylinders = disk->geometry.cylinders;
  block.heads = disk->geometry.heads;
  block.sectors_per_track = disk->geometry.sectors_per_track;
  std::memcpy(data, &block, sizeof block);
  if (data_length_io != nullptr) *data_length_io = sizeof block;
  return NO_ERROR;
}

// The read-ahead and the pieces of tracks over it, once, at the first read.
void start_reading(open_disk* disk) {
  if (disk->ahead_started) return;
  disk->ahead_started = true;
  const bool worth_it = !(disk->light_search && disk->reader->read_ahead_only_copies);
  disk->ahead = worth_it ? start_read_ahead(disk->reader) : nullptr;
  init_track_pieces(disk->reader, disk->ahead, &disk->pieces);
}

// The listed sectors exist on a track of this geometry and are all 512 bytes.
bool layout_is_valid(const TRACKLAYOUT& layout, const disk_geometry& geometry) {
  if (layout.first_sector + layout.sector_count > kTrackLayoutMaxSectors) return false;
  for (int i = 0; i < layout.sector_count; ++i) {
    const TRACKLAYOUT_ENTRY& entry = layout.table[layout.first_sector + i];
    if (entry.sector_size != kSectorSize || entry.sector_number < 1 ||
        entry.sector_number > geometry.sectors_per_track)
      return false;
  }
  return true;
}

APIRET read_physical_track(open_disk* disk, void* params, std::uint32_t params_length_max,
                           void* data, std::uint32_t data_length_max,
                           std::uint32_t* data_length_io) {
  if (!disk->geometry_known) return ERROR_NOT_READY;
  if (params == nullptr || params_length_max < sizeof(TRACKLAYOUT) || data == nullptr)
    return ERROR_INVALID_PARAMETER;
  TRACKLAYOUT layout;
  std::memcpy(&layout, params, sizeof layout);
  const disk_geometry& geometry = disk->geometry;
  if (layout.cylinder >= geometry.cylinders || layout.head >= geometry.heads)
    return ERROR_SECTOR_NOT_FOUND;
  if (!layout_is_valid(layout, geometry)) return ERROR_INVALID_PARAMETER;
  const std::uint64_t bytes = static_cast<std::uint64_t>(layout.sector_count) * kSectorSize;
  if (bytes > data_length_max) return ERROR_BUFFER_OVERFLOW;

  const std::uint64_t track_start = sector_lba(geometry, layout.cylinder, layout.head, 0);
  // A derived geometry may reach past the end of the device: those sectors
  // read as zeros.  An explicit geometry states the disk's shape, so a track
  // that is not all there fails.
  const bool zero_past_end = !disk->explicit_geometry;
  start_reading(disk);
  unsigned char* out = static_cast<unsigned char*>(data);
  int i = 0;
  while (i < layout.sector_count) {
    // Sectors listed in ascending order are read in one request.
    const int first_number = layout.table[layout.first_sector + i].sector_number;
    int run = 1;
    while (i + run < layout.sector_count &&
           layout.table[layout.first_sector + i + run].sector_number == first_number + run)
      ++run;
    const std::uint64_t offset =
        (track_start + static_cast<std::uint64_t>(first_number) - 1) * kSectorSize;
    unsigned char* into = out + static_cast<std::size_t>(i) * kSectorSize;
    const std::size_t length = static_cast<std::size_t>(run) * kSectorSize;
    const std::size_t served =
        disk->ahead != nullptr ? serve_from_read_ahead(disk->ahead, offset, into, length) : 0;
    // What the read-ahead could not serve (a failed chunk among it) is read
    // here on its own, so a failure belongs to the track that holds it.
    const APIRET rc =
        read_span(disk->reader, offset + served, into + served, length - served, zero_past_end);
    if (rc != NO_ERROR) return rc;
    i += run;
  }
  if (data_length_io != nullptr) *data_length_io = static_cast<std::uint32_t>(bytes);
  return NO_ERROR;
}

}  // namespace

APIRET view_physical_tracks(std::uint32_t handle, std::uint16_t cylinder, std::uint16_t head,
                            std::uint32_t max_tracks, track_view* view) {
  open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  if (!disk->geometry_known) return ERROR_NOT_READY;
  const disk_geometry& geometry = disk->geometry;
  if (view == nullptr || max_tracks == 0 || geometry.sectors_per_track == 0 ||
      geometry.sectors_per_track > kTrackLayoutMaxSectors)
    return ERROR_INVALID_PARAMETER;
  if (cylinder >= geometry.cylinders || head >= geometry.heads) return ERROR_SECTOR_NOT_FOUND;
  const std::uint64_t first_track = static_cast<std::uint64_t>(cylinder) * geometry.heads + head;
  const std::uint64_t tracks_left =
      static_cast<std::uint64_t>(geometry.cylinders) * geometry.heads - first_track;
  const std::uint32_t count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(max_tracks, tracks_left));
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  start_reading(disk);
  // A derived geometry may reach past the end of the device: those sectors
  // read as zeros.  An explicit geometry states the disk's shape, so a track
  // that is not all there fails.
  return view_track_piece(&disk->pieces, first_track * track_bytes, track_bytes, count,
                          !disk->explicit_geometry, &view->bytes, &view->tracks);
}

APIRET DosPhysicalDisk(std::uint32_t function, void* result, std::uint32_t result_length,
                       const void* params, std::uint32_t params_length) {
  clear_failure_note();
  if (function == INFO_COUNT_PARTITIONABLE_DISKS) {
    if (result == nullptr || result_length < 2) return ERROR_INVALID_PARAMETER;
    const std::uint16_t count = static_cast<std::uint16_t>(std::min(count_disks(), 65535));
    std::memcpy(result, &count, sizeof count);
    return NO_ERROR;
  }
  if (function != INFO_GETIOCTLHANDLE) return ERROR_INVALID_FUNCTION;
  return get_ioctl_handle(result, result_length, params, params_length);
}

APIRET describe_physical_disk(std::uint32_t handle, physical_disk_identity* identity) {
  const open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  std::snprintf(identity->path, sizeof identity->path, "%s", disk->path.c_str());
  std::snprintf(identity->kind, sizeof identity->kind, "%s", disk->reader->kind);
  std::snprintf(identity->format, sizeof identity->format, "%s", disk->reader->format);
  identity->size_bytes = disk->reader->size_bytes;
  identity->sector_bytes = disk->reader->sector_bytes;
  std::snprintf(identity->warning, sizeof identity->warning, "%s", disk->reader->warning);
  return NO_ERROR;
}

APIRET read_physical_bytes(std::uint32_t handle, std::uint64_t offset, void* buffer,
                           std::size_t length) {
  const open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  return read_span(disk->reader, offset, static_cast<unsigned char*>(buffer), length, true);
}

APIRET disk_descriptors(std::uint32_t handle, std::vector<int>* fds) {
  const open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  *fds = disk->fds;
  return NO_ERROR;
}

APIRET release_physical_disk(std::uint32_t handle) {
  open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  if (disk->ahead != nullptr) stop_read_ahead(disk->ahead);
  release_track_pieces(&disk->pieces);
  close_disk_reader(disk->reader);
  // (The read-ahead's state lives on with the process, stopped: it reads
  // nothing any more.)
  delete disk->reader;
  disk->reader = nullptr;
  disk->geometry_known = false;
  return NO_ERROR;
}

APIRET expect_light_search(std::uint32_t handle) {
  open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  disk->light_search = true;
  return NO_ERROR;
}

APIRET reads_side_by_side(std::uint32_t handle, bool* side_by_side) {
  const open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  *side_by_side = disk->reader->read_ahead_only_copies;
  return NO_ERROR;
}

APIRET settle_physical_disk(std::uint32_t handle) {
  open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  if (disk->ahead != nullptr) stop_read_ahead(disk->ahead);
  return NO_ERROR;
}

APIRET DosDevIOCtl(std::uint32_t handle, std::uint32_t category, std::uint32_t function,
                   void* params, std::uint32_t params_length_max, std::uint32_t* params_length_io,
                   void* data, std::uint32_t data_length_max, std::uint32_t* data_length_io) {
  clear_failure_note();
  open_disk* disk = disk_for_handle(handle);
  if (disk == nullptr) return ERROR_INVALID_HANDLE;
  if (category != IOCTL_PHYSICALDISK) return ERROR_INVALID_CATEGORY;
  (void)params_length_io;  // parameter packets are never written back
  switch (function) {
    case PDSK_GETPHYSDEVICEPARAMS:
      return get_device_params(disk, params, params_length_max, data, data_length_max,
                               data_length_io);
    case PDSK_READPHYSTRACK:
      return read_physical_track(disk, params, params_length_max, data, data_length_max,
                                 data_length_io);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}
