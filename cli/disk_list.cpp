/*
 * Counts the disks, prints a line saying where the list comes from, then opens, describes and
 * closes the disks one after another, numbered from 1. A disk that cannot be opened or has no
 * geometry gets a line with the return code and the noted failure, and the listing goes on. The
 * result is therefore 0 even when disks fail.
 */
#include "cli/disk_list.h"

#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "base/printable.h"
#include "base/failure_note.h"
#include "disk/physical_disk.h"
#include "report/human_report.h"

namespace {

constexpr int kNamedDisks = 9;  // /DISK: takes one digit

// One line for the disk (and its warning).  Returns with the disk still
// open; the caller closes it.
void describe_one(int number, physical_disk* disk) {
  physical_disk_identity identity{};
  describe_disk(disk, &identity);
  char size[64];
  format_disk_size(identity.size_bytes, size, sizeof size);
  disk_geometry geometry{};
  const APIRET rc = query_disk_geometry(disk, &geometry);
  if (rc != NO_ERROR) {
    console_printf("Info: Disk %d is %s: %s, %s; no geometry (rc 0x%08x): %s\n", number,
                   identity.path, identity.kind, size, rc,
                   printable(noted_failure(), std::strlen(noted_failure())).c_str());
    // Ends only this disk's description; list_one still closes the disk.
    return;
  }
  console_printf(
      "Info: Disk %d is %s: %s, %s, %u-byte sectors; cylinders %d, heads %d, sectors/track %d\n",
      number, identity.path, identity.kind, size, identity.sector_bytes, geometry.cylinders,
      geometry.heads, geometry.sectors_per_track);
  if (identity.warning[0] != '\0')
    console_printf("Warning: %s\n",
                   printable(identity.warning, std::strlen(identity.warning)).c_str());
}

// Opens disk `number`, describes it and closes it again: no image server
// or file of it stays open while the next is listed.
void list_one(int number) {
  // Turns 3 into "3:". This works for one digit only, which the kNamedDisks limit in list_disks
  // ensures.
  const char designator[3] = {static_cast<char>('0' + number), ':', '\0'};
  physical_disk disk;
  const APIRET rc = open_physical_disk(designator, &disk);
  if (rc != NO_ERROR) {
    console_printf("Info: Disk %d cannot be opened (rc 0x%08x): %s\n", number, rc,
                   printable(noted_failure(), std::strlen(noted_failure())).c_str());
    return;
  }
  describe_one(number, &disk);
  close_physical_disk(&disk);
}

}  // namespace

int list_disks(bool named_by_path) {
  std::uint16_t count = 0;
  count_physical_disks(&count);
  const bool from_variable = std::getenv("PLATTERHUNT_DISKS") != nullptr;
  // The command line takes precedence over the variable: when both are present, the line credits
  // the command line.
  const char* source = named_by_path   ? "The command line names"
                       : from_variable ? "PLATTERHUNT_DISKS names"
                                       : "This machine has";
  const char* what = named_by_path || from_variable ? "disk" : "whole disk";
  console_printf("Info: %s %u %s%s%s\n", source, count, what, count == 1 ? "" : "s",
                 count == 0 ? "" : ":");
  // With 12 disks the line above says 12, disks 1 to 9 are described, and the closing note
  // accounts for the other three.
  for (int number = 1; number <= count && number <= kNamedDisks; ++number) list_one(number);
  if (count > kNamedDisks)
    console_printf("Info: Disks after the ninth cannot be named with /DISK: and are not listed\n");
  return 0;
}
