/*
 * Prints a search's progress as plain console lines, one handler per event, gathered into a
 * `report` of function pointers. The handlers get back the state pointer given to
 * make_human_report, and the string handler alone reads it, to learn whether found sectors are
 * dumped. Locations count sectors from 0, but the lines print them from 1.
 */
#include "search/human_report.h"

#include <cstdio>

#include "base/console.h"
#include "search/sector_dump.h"

namespace {

void tell_disk_measured(void*, const disk_description& disk) {
  console_printf("Info: Disk %c: cylinders %d, heads %d, sectors/track %d\n", disk.designator,
                 disk.geometry.cylinders, disk.geometry.heads, disk.geometry.sectors_per_track);
}

void tell_search_started(void*, const search_plan& plan) {
  console_printf(
      "Info: Reading tracks of %u bytes from disk %c, cylinder %d --> "
      "%d\n",
      plan.track_bytes, plan.designator, plan.start_cylinder, plan.end_cylinder);
}

// Ends a report line with its count: " N time", then "s" for more than one.
void close_report_line(std::uint32_t count) {
  console_printf(" %d time", static_cast<int>(count));
  if (count > 1) console_puts("s");
  console_puts("\n");
}

// Leaves the line open while the sector is dumped, then closes it with its count, as in "at c:h:s
// 0:1:1 3 times". With dumping off the error is 0 and no warning follows.
void tell_string_found(void* state, const string_find& find) {
  const human_report_state* human = static_cast<const human_report_state*>(state);
  console_printf("Info: Found \"%s\" at c:h:s %d:%d:%d",
                 reinterpret_cast<const char*>(find.word->text), find.where.cylinder,
                 find.where.head, static_cast<int>(find.where.sector_index + 1));
  const int dump_error = human->dump_sectors ? dump_sector(find.ordinal, find.sector) : 0;
  close_report_line(find.count);
  // Told after the line it belongs to, so that report lines stay whole.
  if (dump_error != 0) {
    char name[kDumpNameSize];
    format_dump_name(find.ordinal, name);
    console_printf("Warning: Dump file %s not written: %s\n", name,
                   dump_failure_reason(dump_error));
  }
}

void tell_signature_found(void*, const signature_find& find) {
  console_printf("Info: Found 0x55aa at c:h:s %d:%d:%d\n", find.where.cylinder, find.where.head,
                 static_cast<int>(find.where.sector_index + 1));
}

// The size is half the track's sectors, two 512-byte sectors making 1 Kb: 63 sectors print as
// 31Kb.
void tell_track_failed(void*, const track_failure& failure) {
  // The whole track failed, so the failure is placed at its first sector.
  console_printf("Error: %dKb I/O at c:h:s %d:%d:%d failed rc = 0x%04x\n",
                 failure.sectors_per_track / 2, failure.cylinder, failure.head, 1, failure.rc);
}

void tell_search_finished(void*, const search_verdict& verdict) {
  // Finds have printed lines of their own. The word is read in string mode alone, so a signature
  // search need not set it.
  if (verdict.found) return;
  if (verdict.mode == search_mode::string)
    console_printf("Info: string \"%s\" not found\n",
                   reinterpret_cast<const char*>(verdict.word->text));
  else
    console_puts("Info: MBR signature not found\n");
}

}  // namespace

report make_human_report(human_report_state* state) {
  // The handlers stand in the order of the fields of `report`.
  return report{state,           tell_disk_measured, tell_search_started,
                tell_string_found, tell_signature_found, tell_track_failed,
                tell_search_finished};
}
