#include "cli/run.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/examiner_rights.h"
#include "base/failure_note.h"
#include "base/printable.h"
#include "cli/keyword_list.h"
#include "cli/privileges.h"
#include "passes/logical_pass.h"
#include "passes/range_scan.h"
#include "passes/stop_signals.h"
#include "disk/physical_disk.h"
#include "places/find_places.h"
#include "report/human_report.h"
#include "report/html_report.h"
#include "report/json_report.h"
#include "report/report_chain.h"
#include "report/sector_dump.h"
#include "search/keyword_search.h"
#include "search/signature_scan.h"
#include "search/string_match.h"

static_assert(kMaxPatternLength + 1 == kArgumentBufferSize,
              "every pattern the command line can give fits the matcher");

namespace {

// What the run searches for, and with what: the keywords (string mode) or
// the boot signature, their patterns, the matcher the run chose for them,
// and the scan over the stream of tracks.
struct search_setup {
  search_mode mode;
  keyword_set keywords;
  pattern_table patterns;
  matcher finder{};
  stream_scan* scan = nullptr;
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

// The words for a failure of the disk services, on a line of their own
// under the line with its return code.
void tell_noted_failure() {
  const char* note = noted_failure();
  // The words may hold names and text from the evidence.
  if (note[0] != '\0') console_printf("Error: %s\n", printable(note, std::strlen(note)).c_str());
}

// The forms the keywords' patterns are searched in.
form_set forms_of(const keyword_set& keywords) {
  form_set forms = 0;
  for (const search_pattern& pattern : keywords.patterns) forms |= form_bit(pattern.form);
  return forms;
}

// A keyword list (or a keyword in more forms than one) without /DECODE:
// the run counts the containers it does not search inside, at no cost to
// the list's matcher.  A bare /STRING: stays one literal.
bool counts_containers(const search_options& options) {
  return string_search_given(options) && !options.decode_given &&
         (options.strings_given || options.utf16_given || options.encodings_given);
}

// Chooses what to search for and the matcher that finds it, and prepares
// the scan.  Returns 0, or the exit status 1 after an "Error: " line.
int prepare_search(const search_options& options, search_setup* setup) {
  std::string error;
  if (string_search_given(options)) {
    setup->mode = search_mode::string;
    if (int status = gather_keywords(options, &setup->keywords)) return status;
    // With /DECODE, the container signatures join the keywords' pass; a
    // keyword list without it counts the containers it does not search.
    const bool containers = options.decode_given || counts_containers(options);
    setup->patterns = keyword_patterns(setup->keywords, containers);
    if (!make_keyword_matcher(setup->keywords, true, &setup->finder, &error, containers)) {
      console_printf("Error: The keywords cannot be prepared for the search: %s\n",
                     error.c_str());
      return 1;
    }
  } else {
    setup->mode = search_mode::signature;
    setup->patterns = boot_signature_patterns();
    make_boot_signature_matcher(&setup->finder);
  }
  setup->scan = prepare_stream_scan(setup->patterns, setup->finder, &error);
  if (setup->scan == nullptr) {
    console_printf("Error: The keywords cannot be prepared for the search: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Opens the disk and measures it: its geometry and what it is.  Returns
// 0, or the exit status 1 after the "Error: " lines.
int open_and_measure(const search_options& options, physical_disk* disk, disk_geometry* geometry,
                     physical_disk_identity* identity) {
  APIRET rc = open_physical_disk(options.disk_designator, disk);
  if (rc != NO_ERROR) {
    console_printf("Error: DosPhysicalDisk rc = 0x%08x\n", rc);
    tell_noted_failure();
    return 1;
  }
  rc = query_disk_geometry(disk, geometry);
  if (rc != NO_ERROR) {
    console_printf(
        "Error: Unable to obtain physical disk %c parameters rc "
        "0x%08x\n",
        options.disk_designator[0], rc);
    tell_noted_failure();
    return 1;
  }
  describe_disk(disk, identity);
  return 0;
}

// A disk that can be searched at all.  Returns 0, or the exit status 1
// after an "Error: " line.
int check_searchable(char disk_char, const disk_geometry& geometry,
                     const physical_disk_identity& identity) {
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
  return 0;
}

// The run once the search is prepared: the disk, the range, the tracks,
// where the finds live, the end.  `occurrences`, with /FILES: what is to be
// placed after the search.
int run_prepared(const search_options& options, const process_identity& examiner,
                 search_setup* setup, report_chain* chain, occurrence_offsets* occurrences,
                 const surface_finds* surface) {
  const report out = make_chained_report(chain);
  const char disk_char = options.disk_designator[0];
  physical_disk disk;
  disk_geometry geometry;
  physical_disk_identity identity{};
  if (int status = open_and_measure(options, &disk, &geometry, &identity)) return status;
  if (setup->finder.light) expect_light_disk_search(&disk);
  // The disk is open and measured: nothing from here on needs root.
  if (int status = give_up_root(examiner)) return status;
  out.disk_measured(out.state, disk_description{disk_char, geometry, identity.path, identity.kind,
                                                identity.format, identity.size_bytes,
                                                identity.sector_bytes, identity.warning});
  if (int status = check_searchable(disk_char, geometry, identity)) return status;
  cylinder_range range;
  if (int status = settle_cylinder_range(options, geometry, &range)) return status;
  if (chain->dump_sectors)
    if (int status = prepare_dump_directory(options.outdir_given ? options.output_dir : nullptr))
      return status;
  const std::uint32_t track_bytes = compute_track_bytes(geometry.sectors_per_track);
  out.search_started(out.state, search_plan{disk_char, track_bytes, range.start, range.end});
  build_track_layout(&disk, geometry.sectors_per_track);

  match_tracker tracker{};
  track_failure failure{0, 0, 0, NO_ERROR};
  decoded_pass decoding;
  const bool decode = options.decode_given && setup->mode == search_mode::string;
  const bool count = counts_containers(options);
  if (count) start_container_count(&disk, geometry, identity.size_bytes, &decoding);
  if (decode) {
    std::string error;
    if (!start_decoded_pass(setup->patterns, setup->finder, &disk, geometry, identity.size_bytes,
                            &tracker, &decoding, &error)) {
      console_printf("Error: The search inside containers cannot be prepared: %s\n",
                     error.c_str());
      return 1;
    }
  }
  const range_outcome outcome = scan_cylinder_range(setup->scan, &disk, geometry, range, &tracker,
                                                    out, *chain,
                                                    decode || count ? &decoding : nullptr,
                                                    &setup->finder,
                                                    identity.size_bytes, &failure);
  if (outcome == range_outcome::failed || outcome == range_outcome::stopped) {
    end_decoded_pass(&decoding);
    return 1;
  }
  // With /LOGICAL, the files as their file systems assemble them, once the
  // disk's own bytes are searched.
  const std::size_t word_count = setup->keywords.words.size();
  std::vector<keyword_tally> logical_tallies(word_count, keyword_tally{});
  logical_summary logical{};
  const bool read_files = surface != nullptr && outcome == range_outcome::complete;
  // With /FILES too, the finds so far are placed while the files are read
  // (where the disk bears two readers): the finds of the files carry
  // their places.
  placing_walk placing;
  if (read_files && occurrences != nullptr)
    begin_placing_alongside(disk, identity.size_bytes, *occurrences, &placing);
  if (read_files) {
    std::string error;
    const logical_inputs inputs{&setup->patterns,    &setup->finder, &disk,
                                geometry,            identity.size_bytes,
                                &tracker,            surface,
                                decode ? decoding.searcher : nullptr,
                                decode ? &decoding.summary : nullptr};
    const find_sink sink = sink_of(out);
    if (!run_logical_pass(inputs, sink, &logical_tallies, &logical, &error)) {
      end_decoded_pass(&decoding);
      console_printf("Error: The search of the files failed: %s\n", error.c_str());
      return 1;
    }
  }
  end_decoded_pass(&decoding);
  // Where the finds so far live, then how the search ended.
  if (occurrences != nullptr) {
    places_found places;
    place_occurrences(disk, identity.size_bytes, *occurrences, console_has_status_line(),
                      &places, &placing);
    out.places_found(out.state, places);
    // And where the containers lie that did not decode to their end.
    if (decode)
      place_troubles(disk, identity.size_bytes, console_has_status_line(),
                     &decoding.summary.troubles);
  }
  search_end end{};
  end.decoding = decode ? &decoding.summary : nullptr;
  end.not_searched_inside = count ? decoding.not_searched : nullptr;
  end.logical = read_files ? &logical : nullptr;
  if (outcome == range_outcome::read_failed) {
    end.kind = search_end::how::read_failed;
    end.failure = failure;
    out.search_ended(out.state, end);
    return -1;
  }
  end.kind = search_end::how::finished;
  // The tallies of the range's bytes, with those of decoded data and of
  // the files added.
  std::vector<keyword_tally> tallies(stream_scan_tallies(setup->scan),
                                     stream_scan_tallies(setup->scan) + word_count);
  // (An occurrence in a stored member's data is told, and counted, as the
  // member's alone.)
  for (std::size_t i = 0; decode && i < word_count; ++i) {
    for (int form = 0; form < kTextFormCount; ++form)
      tallies[i].occurrences[form] += decoding.tallies[i].occurrences[form] -
                                      decoding.told_as_members[i].occurrences[form];
    tallies[i].sectors += decoding.tallies[i].sectors - decoding.told_as_members[i].sectors;
  }
  for (std::size_t i = 0; read_files && i < word_count; ++i) {
    for (int form = 0; form < kTextFormCount; ++form)
      tallies[i].occurrences[form] += logical_tallies[i].occurrences[form];
    tallies[i].sectors += logical_tallies[i].sectors;
  }
  end.verdict = search_verdict{setup->mode,
                               tracker.found,
                               setup->keywords.words.data(),
                               static_cast<std::uint32_t>(word_count),
                               tallies.data(),
                               options.strings_given,
                               forms_of(setup->keywords)};
  out.search_ended(out.state, end);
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
                          options.encodings_given ? options.encodings : "",
                          options.lba_given,
                          options.files_given,
                          options.decode_given,
                          options.logical_given};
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
  search_setup setup;
  int status = prepare_search(options, &setup);
  report_chain chain{setup.mode == search_mode::string && options.dump_sectors, {}, 0, false};
  human_report_state human{};
  human.show_lba = options.lba_given;
  human.keywords_per_place = options.files_given;
  human.several_keywords = setup.keywords.words.size() > 1;
  chain_report(&chain, make_human_report(&human));
  json_report_state json = new_json_report(
      setup.mode, setup.mode == search_mode::string ? &setup.keywords : nullptr,
      std::vector<std::string>(argv + 1, argv + argc), json_options(options));
  if (status == 0 && options.report_given) {
    status = open_json_report(options.report_path, options.outdir_given ? options.output_dir : "",
                              options.files_given, &json);
    if (status == 0) {
      chain_report(&chain, make_json_report(&json));
      note_json_report_fd(json.fd, json.spooled);
    }
  }
  html_report_state html = new_html_report(new_json_report(
      setup.mode, setup.mode == search_mode::string ? &setup.keywords : nullptr,
      std::vector<std::string>(argv + 1, argv + argc), json_options(options)));
  if (status == 0 && options.html_given) {
    status = open_html_report(options.html_path, options.outdir_given ? options.output_dir : "",
                              &html);
    if (status == 0) chain_report(&chain, make_html_report(&html));
  }
  occurrence_offsets occurrences{{}, false, {}, {}, {}, {}};
  if (status == 0 && options.files_given)
    chain_report(&chain, make_occurrence_report(&occurrences));
  // /LOGICAL tells only what the search of the disk's bytes did not.
  const bool logical = options.logical_given && setup.mode == search_mode::string;
  surface_finds surface;
  if (status == 0 && logical) chain_report(&chain, make_surface_report(&surface));
  if (status == 0)
    status = run_prepared(options, examiner, &setup, &chain,
                          options.files_given ? &occurrences : nullptr,
                          logical ? &surface : nullptr);
  // A run that ended on an error has said why on its last "Error: " line.
  search_end end{};
  end.kind = search_end::how::error;
  end.reason = console_last_error();
  const report out = make_chained_report(&chain);
  if (status != 0 && (json.fd >= 0 || html.fd >= 0)) out.search_ended(out.state, end);
  note_json_report_fd(-1, false);
  close_json_report(&json);
  close_html_report(&html);
  free_stream_scan(setup.scan);
  free_matcher(&setup.finder);
  return status;
}
