#include "report/human_report.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/printable.h"
#include "report/sector_dump.h"

void format_disk_size(std::uint64_t bytes, char* text, std::size_t size) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) {
    std::snprintf(text, size, "%llu bytes", static_cast<unsigned long long>(bytes));
    return;
  }
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, size, "%.1f %s (%llu bytes)", value, kUnits[unit],
                static_cast<unsigned long long>(bytes));
}

namespace {

void tell_disk_measured(void*, const disk_description& disk) {
  console_printf("Info: Disk %c: cylinders %d, heads %d, sectors/track %d\n", disk.designator,
                 disk.geometry.cylinders, disk.geometry.heads, disk.geometry.sectors_per_track);
  char size[64];
  format_disk_size(disk.size_bytes, size, sizeof size);
  console_printf("Info: Disk %c is %s: %s, %s, %u-byte sectors\n", disk.designator, disk.path,
                 disk.kind, size, disk.sector_bytes);
  // The warning may name files an image names: text from the evidence.
  if (disk.warning != nullptr && disk.warning[0] != '\0')
    console_printf("Warning: %s\n", printable(disk.warning, std::strlen(disk.warning)).c_str());
}

void tell_search_started(void*, const search_plan& plan) {
  console_printf(
      "Info: Reading tracks of %u bytes from disk %c, cylinder %d --> "
      "%d\n",
      plan.track_bytes, plan.designator, plan.start_cylinder, plan.end_cylinder);
}

// Ends a report line with its count: " N time", then "s" for more than one.
void close_report_line(std::uint64_t count) {
  console_printf(" %llu time", static_cast<unsigned long long>(count));
  if (count > 1) console_puts("s");
  console_puts("\n");
}

// " (LBA n)" when asked for.
void tell_lba(const human_report_state* human, std::uint64_t lba) {
  if (human->show_lba) console_printf(" (LBA %llu)", static_cast<unsigned long long>(lba));
}

// " (UTF-16LE)", " (Windows-1252)", ...: the form of a find, where it is not
// the keyword's own bytes or UTF-8.
std::string form_note(text_form form) {
  if (form == text_form::ascii || form == text_form::utf8) return "";
  return std::string(" (") + form_label(form) + ")";
}

// " in zip member "letters.zip" > zip member "word/document.xml"", and
// how the innermost one's decoding ended where that was not well: the
// containers a decoded find came from, outermost first.  Their names come
// from the evidence: printed escaped.
std::string container_note(const decoded_origin& origin) {
  std::string note = std::string(" in ") + (origin.view[0] != '\0' ? "the text of " : "");
  for (std::uint32_t i = 0; i < origin.chain_length; ++i) {
    const container_link& link = origin.chain[i];
    note += std::string(i == 0 ? "" : " > ") + link.kind;
    if (link.name_length > 0)
      note += " \"" + printable(reinterpret_cast<const char*>(link.name), link.name_length) + "\"";
  }
  if (!origin.ended_well) note += std::string(" (") + origin.ending + ")";
  else if (std::strcmp(origin.checksum, "failed") == 0) note += " (checksum failed)";
  return note;
}

// " across its pieces at c:h:s 0:4:3 (LBA 67) and 0:2:1 (LBA 33)": where
// the bytes of an occurrence read from a file lie on the disk, after how
// the file holds them.
std::string pieces_note(const decoded_origin& origin) {
  std::string note;
  if (std::strcmp(origin.storage, "compressed") == 0)
    note = origin.piece_count == 1 ? ", compressed, in the unit at c:h:s "
                                   : ", compressed, in the units at c:h:s ";
  else if (std::strcmp(origin.storage, "resident") == 0)
    note = ", in its MFT entry at c:h:s ";
  else
    note = ", across its pieces at c:h:s ";
  if (origin.piece_count == 0) return ", its place on the disk unknown";
  for (std::uint32_t i = 0; i < origin.piece_count; ++i) {
    const disk_piece& piece = origin.pieces[i];
    char text[96];
    std::snprintf(text, sizeof text, "%d:%d:%d (LBA %llu)", piece.where.cylinder, piece.where.head,
                  static_cast<int>(piece.where.sector_index + 1),
                  static_cast<unsigned long long>(piece.lba));
    note += std::string(i == 0 ? "" : (i + 1 == origin.piece_count ? " and " : ", ")) + text;
  }
  return note;
}

// "Info: Found "secret" in file "/docs/a.txt" at its byte 1018, across its
// pieces at c:h:s ... 1 time": a find that only the file as its file system
// assembles it shows.  The file's name comes from the evidence: escaped.
void tell_file_find(const human_report_state* human, const find_record& find,
                    const decoded_origin& origin) {
  const occurrence& first = find.occurrences[0];
  const std::string file =
      printable(reinterpret_cast<const char*>(origin.chain[0].name), origin.chain[0].name_length);
  if (origin.chain_length > 1) {
    // In a container the file holds: told as the container's finds are,
    // at the sector where it starts.
    console_printf("Info: Found \"%s\"%s%s at c:h:s %d:%d:%d",
                   reinterpret_cast<const char*>(find.word->text), form_note(find.form).c_str(),
                   container_note(origin).c_str(), find.where.cylinder, find.where.head,
                   static_cast<int>(find.where.sector_index + 1));
    tell_lba(human, find.lba);
  } else {
    console_printf("Info: Found \"%s\"%s in file \"%s\" at its byte %llu%s",
                   reinterpret_cast<const char*>(find.word->text), form_note(find.form).c_str(),
                   file.c_str(), static_cast<unsigned long long>(first.start),
                   pieces_note(origin).c_str());
  }
  close_report_line(origin.total);
}

void tell_keyword_found(const human_report_state* human, const find_record& find) {
  const decoded_origin* origin = find.count > 0 ? find.occurrences[0].origin : nullptr;
  if (origin != nullptr && origin->storage != nullptr) {
    tell_file_find(human, find, *origin);
  } else {
    console_printf("Info: Found \"%s\"%s%s at c:h:s %d:%d:%d",
                   reinterpret_cast<const char*>(find.word->text), form_note(find.form).c_str(),
                   origin != nullptr ? container_note(*origin).c_str() : "", find.where.cylinder,
                   find.where.head, static_cast<int>(find.where.sector_index + 1));
    tell_lba(human, find.lba);
    // A decoded find carries the first occurrences; the count is of all.
    close_report_line(origin != nullptr ? origin->total : find.count);
  }
  // Told after the line it belongs to, so that report lines stay whole.
  if (find.dump_ordinal != 0 && find.dump_error == kDumpNameTaken) {
    char name[kDumpNameSize];
    format_dump_name(find.dump_ordinal, name);
    console_printf(
        "Error: Dump file %s was made meanwhile by someone else (another run writing dump "
        "files to the same directory?): it is left as it is, and this run stops here\n",
        name);
  } else if (find.dump_ordinal != 0 && find.dump_error != 0) {
    char name[kDumpNameSize];
    format_dump_name(find.dump_ordinal, name);
    console_printf("Warning: Dump file %s not written: %s\n", name,
                   dump_failure_reason(find.dump_error));
  }
}

void tell_signature_found(const human_report_state* human, const find_record& find) {
  console_printf("Info: Found 0x55aa at c:h:s %d:%d:%d", find.where.cylinder, find.where.head,
                 static_cast<int>(find.where.sector_index + 1));
  tell_lba(human, find.lba);
  console_puts("\n");
}

void tell_found(void* state, const find_record& find) {
  human_report_state* human = static_cast<human_report_state*>(state);
  if (human->keywords_per_place) note_occurrence_words(&human->words, find);
  if (find.kind == find_kind::boot_signature)
    tell_signature_found(human, find);
  else
    tell_keyword_found(human, find);
}

void tell_track_failed(void*, const track_failure& failure) {
  // The whole track failed, so the failure is placed at its first sector.
  console_printf("Error: %dKb I/O at c:h:s %d:%d:%d failed rc = 0x%04x\n",
                 failure.sectors_per_track / 2, failure.cylinder, failure.head, 1, failure.rc);
}

const char* plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// The forms a summary names, in the order it names them.
constexpr text_form kSummaryOrder[] = {
    text_form::ascii,        text_form::utf8,         text_form::utf16le,
    text_form::utf16be,      text_form::windows_1252, text_form::windows_1250,
    text_form::windows_1251, text_form::windows_1253, text_form::iso_8859_1,
    text_form::cp437,        text_form::cp850,
};

std::vector<text_form> searched_forms(form_set forms) {
  std::vector<text_form> searched;
  for (text_form form : kSummaryOrder)
    if ((forms & form_bit(form)) != 0) searched.push_back(form);
  return searched;
}

// " (2 in UTF-8, 1 in UTF-16LE)": a keyword's occurrences by the forms it
// was found in, where more than one form was searched.
std::string counts_by_form(const keyword_tally& tally, const std::vector<text_form>& searched) {
  if (searched.size() < 2) return "";
  std::string counts;
  for (text_form form : searched) {
    const std::uint64_t count = tally.occurrences[static_cast<int>(form)];
    if (count == 0) continue;
    counts += (counts.empty() ? " (" : ", ") + std::to_string(count) + " in " + form_label(form);
  }
  return counts + ")";
}

// ", in UTF-8, UTF-16LE and Windows-1252", where more than one form was
// searched.
std::string forms_searched(const std::vector<text_form>& searched) {
  if (searched.size() < 2) return "";
  std::string text = ", in ";
  for (std::size_t i = 0; i < searched.size(); ++i)
    text += std::string(i == 0 ? "" : (i + 1 == searched.size() ? " and " : ", ")) +
            form_label(searched[i]);
  return text;
}

// One line per keyword of a list that was found, in list order, then how
// many of the list were found.
void tell_list_summary(const search_verdict& verdict) {
  const std::vector<text_form> searched = searched_forms(verdict.forms);
  std::uint32_t found = 0;
  for (std::uint32_t i = 0; i < verdict.word_count; ++i) {
    const keyword_tally& tally = verdict.tallies[i];
    std::uint64_t total = 0;
    for (std::uint64_t count : tally.occurrences) total += count;
    if (total == 0) continue;
    ++found;
    console_printf("Info: \"%s\" found %llu time%s in %llu sector%s%s\n",
                   reinterpret_cast<const char*>(verdict.words[i].text),
                   static_cast<unsigned long long>(total), plural(total),
                   static_cast<unsigned long long>(tally.sectors), plural(tally.sectors),
                   counts_by_form(tally, searched).c_str());
  }
  if (found > 0)
    console_printf("Info: %u of %u keyword%s found\n", found, verdict.word_count,
                   plural(verdict.word_count));
  else
    console_printf("Info: no keyword found (%u searched%s)\n", verdict.word_count,
                   forms_searched(searched).c_str());
}

void tell_verdict(const search_verdict& verdict) {
  if (verdict.mode == search_mode::signature) {
    if (!verdict.found) console_puts("Info: MBR signature not found\n");
    return;
  }
  if (verdict.keyword_list) {
    tell_list_summary(verdict);
    return;
  }
  if (!verdict.found)
    console_printf("Info: string \"%s\" not found\n",
                   reinterpret_cast<const char*>(verdict.words[0].text));
}

// "partition 2" or "the whole disk".
std::string partition_name(int partition) {
  return partition > 0 ? "partition " + std::to_string(partition) : std::string("the whole disk");
}

// "3 finds in /home/ann/memo.txt (partition 2, ext4, inode 12)".  Names
// come from the file systems on the disk: they are printed escaped.
// ": "Herr Müller" 2, "invoice 4711" 1": the keywords of a place or a
// member, each with how many times it occurs there.
std::string keyword_counts(const std::vector<keyword_count>& keywords) {
  std::string text;
  for (const keyword_count& count : keywords)
    text += std::string(text.empty() ? ": \"" : ", \"") +
            reinterpret_cast<const char*>(count.word->text) + "\" " +
            std::to_string(count.occurrences);
  return text;
}

// "Info:   /letter.docx > word/document.xml: "invoice 4711" 1": a member
// of a container in a file, and the keywords in it.  Member names come from
// the evidence: printed escaped.
void tell_members(const find_place& place, const place_keywords& keywords) {
  const bool in_file = place.kind == place_kind::file || place.kind == place_kind::file_slack;
  for (const member_keywords& member : keywords.members)
    console_printf("Info:   %s%s%s\n",
                   in_file ? (printable(place.path) + " > ").c_str() : "",
                   printable(member.chain).c_str(), keyword_counts(member.keywords).c_str());
}

void tell_place(const find_place& place, std::uint64_t occurrences,
                const place_keywords* keywords, bool several_keywords) {
  const std::string counts =
      keywords != nullptr && several_keywords ? keyword_counts(keywords->keywords) : "";
  console_printf("Info: %llu find%s ", static_cast<unsigned long long>(occurrences),
                 plural(occurrences));
  const std::string where = partition_name(place.partition);
  switch (place.kind) {
    case place_kind::file:
    case place_kind::file_slack:
      console_printf("in %s%s%s (%s, %s, %s %llu)%s\n",
                     place.kind == place_kind::file_slack ? "slack of " : "",
                     place.deleted ? "deleted " : "", printable(place.path).c_str(), where.c_str(),
                     printable(place.file_system).c_str(), printable(place.entry_label).c_str(),
                     static_cast<unsigned long long>(place.entry), counts.c_str());
      break;
    case place_kind::unallocated:
      console_printf("in unallocated space of %s (%s)%s\n", where.c_str(),
                     printable(place.file_system).c_str(), counts.c_str());
      break;
    case place_kind::file_system_data:
      console_printf("in file system data of %s (%s%s%s)%s\n", where.c_str(),
                     printable(place.file_system).c_str(), place.path.empty() ? "" : ", ",
                     printable(place.path).c_str(), counts.c_str());
      break;
    case place_kind::no_file_system:
      console_printf("in %s, which holds no file system that can be read%s\n", where.c_str(),
                     counts.c_str());
      break;
    case place_kind::outside_partitions:
      console_printf("outside any partition%s\n", counts.c_str());
      break;
    case place_kind::outside_file_system:
      console_printf("outside the file system, inside %s (%s)%s\n", where.c_str(),
                     printable(place.file_system).c_str(), counts.c_str());
      break;
    case place_kind::unknown:
      console_printf("in places the walk could not tell%s\n", counts.c_str());
      break;
  }
  if (keywords != nullptr) tell_members(place, *keywords);
}

void tell_places_found(void* state, const places_found& places) {
  const human_report_state* human = static_cast<const human_report_state*>(state);
  for (const std::string& warning : places.warnings)
    console_printf("Warning: %s\n", printable(warning).c_str());
  const std::vector<place_keywords> keywords =
      human->keywords_per_place ? keywords_by_place(human->words, places)
                                : std::vector<place_keywords>{};
  for (std::size_t i = 0; i < places.places.size(); ++i)
    tell_place(places.places[i], places.occurrences[i],
               i < keywords.size() ? &keywords[i] : nullptr, human->several_keywords);
}

// "Info: zip members: 3 decoded, 1 damaged or cut short, ...": what
// /DECODE found, by kind ("not searchable": encrypted, or compressed by a
// method this program does not decode).
void tell_decode_summary(const decode_summary& summary) {
  std::string line = "Info:";
  for (container_kind kind : kContainerKindsTold) {
    const int k = static_cast<int>(kind);
    line += std::string(kind == kContainerKindsTold[0] ? " " : "; ") + container_kind_label(kind) + "s: " +
            std::to_string(summary.decoded[k]) + " decoded, " +
            std::to_string(summary.damaged[k]) + " damaged or cut short, " +
            std::to_string(summary.not_searchable[k]) + " not searchable, " +
            std::to_string(summary.checksum_failed[k]) + " failed the checksum";
  }
  console_printf("%s\n", line.c_str());
  if (summary.finds_not_told > 0)
    console_printf("Warning: %llu finds inside containers are not told: a container on the disk "
                   "held more than %zu\n",
                   static_cast<unsigned long long>(summary.finds_not_told),
                   kMaxFindsPerDiskContainer);
  if (summary.starts_not_searched > 0)
    console_printf("Warning: %llu places inside decoded data where a container may start are not "
                   "searched: past the bounds on containers inside one on the disk (%d deep, %zu in "
                   "one's data, %zu and %llu GiB decoded in all)\n",
                   static_cast<unsigned long long>(summary.starts_not_searched),
                   kMaxContainerDepth, kMaxInnerContainers, kMaxContainersPerDiskContainer,
                   static_cast<unsigned long long>(kMaxDecodedPerDiskContainer >> 30));
}

// "Info: 570 zip members, 6 gzip members and 3 PDF streams were not
// searched inside: /DECODE searches them": a keyword list without /DECODE
// that saw containers.
void tell_not_searched_inside(const std::uint64_t* counts) {
  std::vector<std::string> kinds;
  for (container_kind kind : kContainerKindsTold) {
    const std::uint64_t n = counts[static_cast<int>(kind)];
    if (n > 0)
      kinds.push_back(std::to_string(n) + " " + container_kind_label(kind) + (n == 1 ? "" : "s"));
  }
  if (kinds.empty()) return;
  std::string list = kinds[0];
  for (std::size_t i = 1; i < kinds.size(); ++i)
    list += (i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
  std::uint64_t total = 0;
  for (container_kind kind : kContainerKindsTold) total += counts[static_cast<int>(kind)];
  const bool one = total == 1;
  console_printf("Info: %s %s not searched inside: /DECODE searches %s\n", list.c_str(),
                 one ? "was" : "were", one ? "it" : "them");
}

// "Info: Files: 1,204 read as their file systems assemble them: ...": what
// /LOGICAL read, and every stream it could not read, with why.
void tell_logical_summary(const logical_summary& summary) {
  std::string kept = std::to_string(summary.fragmented) + " fragmented, read around " +
                     std::to_string(summary.joins) + " join" + plural(summary.joins);
  if (summary.compressed > 0) kept += "; " + std::to_string(summary.compressed) + " compressed";
  if (summary.resident > 0) kept += "; " + std::to_string(summary.resident) + " in MFT entries";
  console_printf("Info: Files: %llu read as their file systems assemble them (%llu stream%s: %s); "
                 "%llu find%s only there\n",
                 static_cast<unsigned long long>(summary.files),
                 static_cast<unsigned long long>(summary.streams), plural(summary.streams),
                 kept.c_str(), static_cast<unsigned long long>(summary.finds),
                 plural(summary.finds));
  if (summary.containers_read_whole > 0)
    console_printf("Info: Files: %llu container%s that did not decode to %s end on the disk "
                   "decoded whole as %s file%s hold%s %s\n",
                   static_cast<unsigned long long>(summary.containers_read_whole),
                   plural(summary.containers_read_whole),
                   summary.containers_read_whole == 1 ? "its" : "their",
                   summary.containers_read_whole == 1 ? "its" : "their",
                   summary.containers_read_whole == 1 ? "" : "s",
                   summary.containers_read_whole == 1 ? "s" : "", 
                   summary.containers_read_whole == 1 ? "it" : "them");
  for (const std::string& warning : summary.warnings)
    console_printf("Warning: Not read as a file: %s\n", printable(warning).c_str());
  if (!summary.failure.empty())
    console_printf("Warning: Files: %s; what was read before is told\n",
                   printable(summary.failure).c_str());
}

// "Warning: Not decoded to its end: gzip member (cut short) at c:h:s 2:0:33
// (LBA 2048) in file /logs/app.gz (partition 1)": each container whose
// decoding stopped early, so that a "not found" is read with what was not
// searched.  Places hold names from the evidence: printed escaped.
void tell_troubles(const decode_summary& summary) {
  for (const container_trouble& trouble : summary.troubles) {
    std::string line = std::string("Warning: Not decoded to its end: ") +
                       container_kind_label(trouble.kind) + " (" + decode_end_label(trouble.end) +
                       ")";
    if (trouble.depth > 0)
      line += ", " + std::to_string(trouble.depth) + " deep at byte " +
              std::to_string(trouble.inner_offset) + " of the data of a container";
    char at[96];
    std::snprintf(at, sizeof at, " at c:h:s %d:%d:%d (LBA %llu)", trouble.where.cylinder,
                  trouble.where.head, static_cast<int>(trouble.where.sector_index + 1),
                  static_cast<unsigned long long>(trouble.lba));
    line += at;
    if (!trouble.place.empty()) line += " in " + printable(trouble.place);
    console_printf("%s\n", line.c_str());
  }
  if (summary.troubles_not_listed > 0)
    console_printf("Warning: and %llu more containers not decoded to their end\n",
                   static_cast<unsigned long long>(summary.troubles_not_listed));
}

// The run's own "Error: " line has said why an error ended it.
void tell_search_ended(void* state, const search_end& end) {
  if (end.decoding != nullptr && end.kind != search_end::how::error)
    tell_decode_summary(*end.decoding);
  if (end.not_searched_inside != nullptr && end.kind != search_end::how::error)
    tell_not_searched_inside(end.not_searched_inside);
  if (end.kind == search_end::how::finished) tell_verdict(end.verdict);
  // After the verdict: what it does not cover.
  if (end.decoding != nullptr && end.kind != search_end::how::error)
    tell_troubles(*end.decoding);
  if (end.logical != nullptr && end.kind == search_end::how::finished)
    tell_logical_summary(*end.logical);
  if (end.kind == search_end::how::read_failed) tell_track_failed(state, end.failure);
}

}  // namespace

report make_human_report(human_report_state* state) {
  return report{state, tell_disk_measured, tell_search_started, tell_found, tell_places_found,
                tell_search_ended};
}
