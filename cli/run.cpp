#include "cli/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"
#include "base/examiner_rights.h"
#include "base/failure_note.h"
#include "base/printable.h"
#include "cli/file_places.h"
#include "cli/keyword_list.h"
#include "cli/privileges.h"
#include "cli/progress.h"
#include "cli/stop_signals.h"
#include "disk/physical_disk.h"
#include "readers/qemu_image_reader.h"
#include "search/human_report.h"
#include "search/json_report.h"
#include "search/keywords.h"
#include "search/match_tracker.h"
#include "search/report_chain.h"
#include "search/sector_dump.h"
#include "search/signature_scan.h"
#include "search/string_match.h"
#include "search/string_scan.h"

static_assert(kMaxPatternLength + 1 == kArgumentBufferSize,
              "every pattern the command line can give fits the matcher");

namespace {

struct cylinder_range {
  std::int32_t start;
  std::int32_t end;
};

// What the run searches with: in string mode the keywords and the scan
// prepared for them.
struct search_setup {
  bool string_mode;
  keyword_set keywords;
  string_scan* scan;  // string mode only
};

// Settles the range from the options and the geometry.  Returns 0 or the
// exit status 1 after printing why the range is refused.
int settle_cylinder_range(const search_options& options, const disk_geometry& geometry,
                          cylinder_range* range) {
  range->start = options.start_given ? options.start_cylinder : 0;
  if (!options.end_given) {
    range->end = static_cast<std::int32_t>(geometry.cylinders) - 1;
  } else {
    range->end = options.end_cylinder;
    if (range->end >= static_cast<std::int32_t>(geometry.cylinders)) {
      console_puts("Error: End cylinder is beyond last on disk\n");
      return 1;
    }
  }
  if (range->start < 0) {
    console_puts("Error: Start cylinder is below 0\n");
    return 1;
  }
  if (range->start > range->end) {
    console_puts("Error: Start cylinder is higher than end cylinder\n");
    return 1;
  }
  return 0;
}

// The directory for dump files, ready before the first track is read: there
// (made when /OUTDIR: names one that is missing), writable by whoever the
// run now is, and free of the dump files of an earlier run, which the new
// ones would mix with.  Returns 0, or the exit status 1 after an "Error: "
// line.
int prepare_dump_directory(const search_options& options) {
  if (options.outdir_given && options.output_dir[0] == '\0') {
    console_puts("Error: /OUTDIR: names no directory\n");
    return 1;
  }
  const char* path = options.outdir_given ? options.output_dir : ".";
  char shown[kArgumentBufferSize + 64];
  if (options.outdir_given) {
    std::snprintf(shown, sizeof shown, "%s", path);
  } else {
    char here[kArgumentBufferSize];
    std::snprintf(shown, sizeof shown, "the current directory (%s)",
                  getcwd(here, sizeof here) != nullptr ? here : "?");
  }
  int error = set_dump_directory(path, options.outdir_given);
  if (error != 0) {
    console_printf("Error: Dump files cannot be put in %s: %s\n", shown, std::strerror(error));
    return 1;
  }
  error = check_dump_directory();
  if (error != 0) {
    console_printf("Error: Dump files cannot be written in %s: %s\n", shown, std::strerror(error));
    return 1;
  }
  earlier_dumps found;
  if (find_earlier_dumps(&found) == 0 && found.count > 0) {
    if (shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
    console_printf(
        "Error: %s already holds dump files, of an earlier run or named like them: %u file%s, "
        "%s%s%s; this run's would mix with them: move them away, or name another directory "
        "with /OUTDIR:dir\n",
        shown, found.count, found.count == 1 ? "" : "s", found.first,
        found.count == 1 ? "" : " to ", found.count == 1 ? "" : found.last);
    return 1;
  }
  return 0;
}

// The words for a failure of the disk services, on a line of their own
// under the line with its return code.
void tell_noted_failure() {
  const char* note = noted_failure();
  // The words may hold names and text from the evidence.
  if (note[0] != '\0') console_printf("Error: %s\n", printable(note, std::strlen(note)).c_str());
}

// Reads the keywords and prepares their scan.  Returns 0, or the exit
// status 1 after an "Error: " line.
int prepare_search(const search_options& options, search_setup* setup) {
  setup->string_mode = string_search_given(options);
  setup->scan = nullptr;
  if (!setup->string_mode) return 0;
  if (int status = gather_keywords(options, &setup->keywords)) return status;
  std::string error;
  setup->scan = prepare_string_scan(setup->keywords, true, &error);
  if (setup->scan == nullptr) {
    console_printf("Error: The keywords cannot be prepared for the search: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

void fail_engine(const std::string& error) {
  console_printf("Error: The keyword search failed: %s\n", error.c_str());
}

// Hands every find not yet handed over to the report, once no more bytes
// will come.  False after an "Error: " line.
bool finish_scan(search_setup* setup, match_tracker* tracker, const report& out) {
  if (!setup->string_mode) return true;
  std::string error;
  if (finish_string_scan(setup->scan, tracker, out, &error)) return true;
  fail_engine(error);
  return false;
}

// Scans a piece of `tracks` whole tracks from cylinder:head on.  False after
// an "Error: " line.
bool scan_piece(search_setup* setup, const track_view& view, const disk_geometry& geometry,
                std::uint16_t cylinder, std::uint16_t head, match_tracker* tracker,
                const report& out) {
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  if (setup->string_mode) {
    std::string error;
    if (scan_tracks_for_string(setup->scan, view.bytes,
                               static_cast<std::size_t>(view.tracks) * track_bytes, tracker, out,
                               &error))
      return true;
    fail_engine(error);
    return false;
  }
  for (std::uint32_t i = 0; i < view.tracks; ++i) {
    scan_track_for_signature(view.bytes + static_cast<std::size_t>(i) * track_bytes, track_bytes,
                             cylinder, head, sector_lba(geometry, cylinder, head, 0), tracker, out);
    if (++head == geometry.heads) {
      head = 0;
      ++cylinder;
    }
  }
  return true;
}

// Reads and scans every track of the range, in pieces of many tracks.
// Returns 0, or -1 when a track could not be read (`*failure` says which,
// every find before it reported) or the search failed (after an "Error: "
// line; failure->rc stays 0), or 1 when the reports stopped the run (after
// their "Error: " line).
int scan_cylinder_range(search_setup* setup, physical_disk* disk, const disk_geometry& geometry,
                        const cylinder_range& range, match_tracker* tracker, const report& out,
                        const report_chain& chain, track_failure* failure) {
  progress_meter progress;
  const std::uint32_t track_bytes = geometry.sectors_per_track * kSectorSize;
  progress_begin(&progress, console_has_status_line(), range.start, range.end, geometry.heads,
                 track_bytes);
  if (setup->string_mode)
    begin_string_scan(setup->scan, geometry, sector_lba(geometry, range.start, 0, 0));
  // Tracks without sectors hold nothing to read.
  const std::uint64_t total =
      track_bytes == 0 ? 0
                       : static_cast<std::uint64_t>(range.end - range.start + 1) * geometry.heads;
  std::uint16_t cylinder = static_cast<std::uint16_t>(range.start);
  std::uint16_t head = 0;
  note_search_reached(cylinder);
  for (std::uint64_t done = 0; done < total;) {
    const std::uint32_t wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, UINT32_MAX));
    track_view view{};
    const APIRET rc = view_tracks(disk, cylinder, head, wanted, &view);
    if (rc != NO_ERROR) {
      progress_end(&progress);
      if (!finish_scan(setup, tracker, out)) return -1;
      *failure = track_failure{cylinder, head, geometry.sectors_per_track, rc};
      return -1;
    }
    if (!scan_piece(setup, view, geometry, cylinder, head, tracker, out)) return -1;
    if (chain.stopped) {
      progress_end(&progress);
      return 1;
    }
    done += view.tracks;
    const std::uint64_t next = static_cast<std::uint64_t>(head) + view.tracks;
    cylinder = static_cast<std::uint16_t>(cylinder + next / geometry.heads);
    head = static_cast<std::uint16_t>(next % geometry.heads);
    // The last track read was on the cylinder before the next one's start
    // when the piece ended with a cylinder.
    const std::uint16_t last = head == 0 ? static_cast<std::uint16_t>(cylinder - 1) : cylinder;
    // A string search reports the last sector of a piece only with the
    // next piece: its cylinder is not done until then.
    note_search_reached(setup->string_mode ? last : cylinder);
    progress_tracks_done(&progress, view.tracks, last);
  }
  progress_end(&progress);
  if (!finish_scan(setup, tracker, out)) return -1;
  if (chain.stopped) return 1;
  note_search_complete();
  return 0;
}

// The JSON report's file, made before the disk is opened, with the
// examiner's rights (so it belongs to them, and is refused where they may
// not write): a new file (one that is there already is refused, so nothing
// is overwritten or followed), readable by its owner only.  A relative
// name lies in the /OUTDIR: directory when one is named.  Returns 0, or the
// exit status 1 after an "Error: " line.
int open_json_report(const search_options& options, json_report_state* json) {
  std::string path = options.report_path;
  if (path.empty()) {
    console_puts("Error: /REPORT: names no file\n");
    return 1;
  }
  if (path[0] != '/' && options.outdir_given && options.output_dir[0] != '\0') {
    const std::string directory = options.output_dir;
    const int error = make_directory_as_examiner(directory.c_str(), S_IRWXU);
    if (error != 0 && error != EEXIST) {
      console_printf("Error: %s cannot be made: %s\n", directory.c_str(), std::strerror(error));
      return 1;
    }
    path = directory + "/" + path;
  }
  int fd = -1;
  const int error =
      open_as_examiner(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
  if (error != 0) {
    if (error == EEXIST)
      console_printf("Error: Report file %s is there already: name another, or move it away\n",
                     path.c_str());
    else
      console_printf("Error: Report file %s cannot be made: %s\n", path.c_str(),
                     std::strerror(error));
    return 1;
  }
  json->fd = fd;
  json->path = path;
  if (const int write_error = start_json_report(json)) {
    console_printf("Error: Report file %s cannot be written: %s\n", path.c_str(),
                   std::strerror(write_error));
    return 1;
  }
  note_json_report_fd(fd);
  return 0;
}

// The run once the search is prepared.
// `finds`, with /FILES: the offsets of the finds, to be placed after the
// scan.
int run_prepared(const search_options& options, const process_identity& examiner,
                 search_setup* setup, report_chain* chain, find_offsets* finds) {
  const report out = make_chained_report(chain);
  const char disk_char = options.disk_designator[0];
  physical_disk disk;
  APIRET rc = open_physical_disk(options.disk_designator, &disk);
  if (rc != NO_ERROR) {
    console_printf("Error: DosPhysicalDisk rc = 0x%08x\n", rc);
    tell_noted_failure();
    return 1;
  }
  disk_geometry geometry;
  rc = query_disk_geometry(&disk, &geometry);
  if (rc != NO_ERROR) {
    console_printf(
        "Error: Unable to obtain physical disk %c parameters rc "
        "0x%08x\n",
        disk_char, rc);
    tell_noted_failure();
    return 1;
  }
  physical_disk_identity identity{};
  describe_disk(&disk, &identity);
  // The disk is open and measured: nothing from here on needs root.
  if (int status = give_up_root(examiner)) return status;
  out.disk_measured(out.state,
                    disk_description{disk_char, geometry, identity.path, identity.kind,
                                     identity.size_bytes, identity.sector_bytes, identity.warning});
  if (identity.size_bytes == 0) {
    console_printf("Error: Disk %c is empty: %s holds no sector to search\n", disk_char,
                   identity.path);
    return 1;
  }
  if (geometry.sectors_per_track > kTrackLayoutMaxSectors) {
    console_printf(
        "Error: %d sectors per track do not fit a track read of at "
        "most %d sectors\n",
        geometry.sectors_per_track, kTrackLayoutMaxSectors);
    return 1;
  }
  cylinder_range range;
  if (int status = settle_cylinder_range(options, geometry, &range)) return status;
  if (setup->string_mode && options.dump_sectors)
    if (int status = prepare_dump_directory(options)) return status;

  const std::uint32_t track_bytes = compute_track_bytes(geometry.sectors_per_track);
  out.search_started(out.state, search_plan{disk_char, track_bytes, range.start, range.end});
  build_track_layout(&disk, geometry.sectors_per_track);

  match_tracker tracker{};
  track_failure failure{0, 0, 0, NO_ERROR};
  const int status =
      scan_cylinder_range(setup, &disk, geometry, range, &tracker, out, *chain, &failure);
  if (status != 0 && failure.rc == NO_ERROR) return status;
  // Where the finds so far live, then how the search ended.
  if (finds != nullptr) {
    places_found places;
    place_finds(disk, identity.size_bytes, finds, console_has_status_line(), &places);
    out.places_found(out.state, places);
  }
  if (status != 0) {
    out.track_failed(out.state, failure);
    return status;
  }
  const keyword_set& keywords = setup->keywords;
  out.search_finished(
      out.state, search_verdict{setup->string_mode ? search_mode::string : search_mode::signature,
                                tracker.found, keywords.words.data(),
                                static_cast<std::uint32_t>(keywords.words.size()),
                                setup->string_mode ? string_scan_tallies(setup->scan) : nullptr,
                                options.strings_given, options.utf16_given});
  return tracker.found ? 0 : 1;
}

json_run_options json_options(const search_options& options) {
  return json_run_options{options.disk_designator[0] - '0',
                          options.start_given,
                          options.start_cylinder,
                          options.end_given,
                          options.end_cylinder,
                          options.dump_sectors,
                          options.outdir_given ? options.output_dir : "",
                          options.strings_given ? options.keyword_list_path : "",
                          options.utf16_given,
                          options.lba_given,
                          options.files_given};
}

}  // namespace

std::uint32_t compute_track_bytes(std::uint16_t sectors_per_track) {
  const std::uint32_t bytes = sectors_per_track * kSectorSize;
  return (bytes & 0xFFFFu) == 0 ? bytes + 1 : bytes;
}

int run_search(const search_options& options, int argc, char** argv) {
  process_identity examiner;
  if (int status = find_examiner(&examiner)) return status;
  set_examiner(examiner);
  // The image server parses the image: never as root.
  set_image_server_identity(parser_identity(examiner));
  search_setup setup;
  int status = prepare_search(options, &setup);
  report_chain chain{setup.string_mode && options.dump_sectors, {}, 0, false};
  human_report_state human{options.lba_given};
  chain_report(&chain, make_human_report(&human));
  json_report_state json{-1,
                         "",
                         setup.string_mode ? search_mode::string : search_mode::signature,
                         setup.string_mode ? &setup.keywords : nullptr,
                         std::vector<std::string>(argv + 1, argv + argc),
                         json_options(options),
                         disk_geometry{},
                         0,
                         0,
                         false,
                         0};
  if (status == 0 && options.report_given) {
    status = open_json_report(options, &json);
    if (status == 0) chain_report(&chain, make_json_report(&json));
  }
  find_offsets finds{{}, false};
  if (status == 0 && options.files_given) chain_report(&chain, make_find_offsets_report(&finds));
  if (status == 0)
    status = run_prepared(options, examiner, &setup, &chain,
                          options.files_given ? &finds : nullptr);
  if (json.fd >= 0) {
    end_json_report_early(&json, console_last_error());
    if (json.write_error != 0)
      console_printf("Warning: Report file %s is not complete: %s\n", json.path.c_str(),
                     std::strerror(json.write_error));
    note_json_report_fd(-1);
    close(json.fd);
  }
  free_string_scan(setup.scan);
  return status;
}
