/*
 * Builds a search's report as JSON Lines, one object per line, and sends it to the descriptor held
 * in json_report_state. The state must first be opened, which writes the start record; after that
 * the functions bound by make_json_report add disk, range, find and end records as the search
 * tells of them. These records pass through write_record, which counts lines and keeps the first
 * write error. When the places of the finds become known, the report is read back and written
 * anew, and the match between lines and occurrences rests on that count. A report that may still
 * be rewritten but is meant for standard output waits in an unnamed file, which close_json_report
 * copies out at the end.
 */
#include "report/json_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "base/printable.h"
#include "base/signal_safe_text.h"
#include "base/utf8.h"
#include "report/form_text.h"
#include "report/report_file.h"
#include "report/sector_dump.h"

namespace {

constexpr const char kVersion[] = PLATTERHUNT_VERSION;

// Adds the newline itself, so a record must come without one and must hold no raw line break:
// rewrite_with_places reads the report back line by line. Once write_error is set, later calls
// write nothing, and the first error is the one kept.
void write_record(json_report_state* state, std::string record) {
  // Counted before the write and even if it fails. Before the call, records is thus the zero-based
  // line number of the record about to be written, which note_occurrence_record uses.
  state->records += 1;
  record += '\n';
  const char* text = record.data();
  std::size_t left = record.size();
  while (left > 0 && state->write_error == 0) {
    const ssize_t wrote = write(state->fd, text, left);
    // A signal that arrives before a byte is written gives EINTR; the same bytes are simply tried
    // again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in for it; otherwise write_error could
      // stay 0 and the loop would never end.
      state->write_error = wrote < 0 ? errno : EIO;
      break;
    }
    // write may take only part of a record, as a pipe often does; the rest goes out on the next
    // turn.
    text += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

// Where a report held back for standard output waits: a file of no name.
const char* spool_directory() {
  // TMPDIR counts only when it is an absolute path. Unset, empty or relative, it gives way to
  // /tmp, so the place does not depend on the current directory.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

std::string number(std::uint64_t value) { return std::to_string(value); }

const char* form_name(text_form form) { return form_json_name(form); }

// The result carries its own quotes, so callers add none. Valid UTF-8 stays readable; see
// json_string for other bytes.
std::string text_of(const std::string& text) {
  return json_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// Starts with a comma, so it can only follow another field of the same object. The name goes in
// unescaped and must be plain text.
std::string text_field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":" + text_of(text);
}

// An empty string becomes the bare word null, not "".
std::string optional_text(const std::string& text) { return text.empty() ? "null" : text_of(text); }

// Where a sector is, as fields of a record.
std::string location_fields(std::uint64_t offset, std::uint64_t lba, std::uint32_t in_sector,
                            const sector_location& where) {
  // No comma at either end: the caller sets them. sector_index counts from 0 but sectors are told
  // from 1, so index 0 is written as "sector":1.
  return "\"offset\":" + number(offset) + ",\"lba\":" + number(lba) +
         ",\"sector_offset\":" + number(in_sector) + ",\"cylinder\":" + number(where.cylinder) +
         ",\"head\":" + number(where.head) + ",\"sector\":" + number(where.sector_index + 1);
}

// The designator is a digit character, turned into its value by taking away '0': '1' gives 1. The
// format goes in unescaped, while path and kind pass through text_of.
void tell_disk_measured(void* state, const disk_description& disk) {
  json_report_state* json = static_cast<json_report_state*>(state);
  // Kept in the state as well as written, so the state holds the geometry after this call.
  json->geometry = disk.geometry;
  write_record(
      json, "{\"type\":\"disk\",\"number\":" + number(disk.designator - '0') +
                ",\"path\":" + text_of(disk.path) + ",\"kind\":" + text_of(disk.kind) +
                ",\"format\":\"" + std::string(disk.format) + "\",\"size\":" +
                number(disk.size_bytes) + ",\"sector_bytes\":" + number(disk.sector_bytes) +
                ",\"geometry\":{\"cylinders\":" + number(disk.geometry.cylinders) +
                ",\"heads\":" + number(disk.geometry.heads) +
                ",\"sectors_per_track\":" + number(disk.geometry.sectors_per_track) +
                "},\"warning\":" +
                optional_text(disk.warning != nullptr ? std::string(disk.warning) : "") + "}");
}

void tell_search_started(void* state, const search_plan& plan) {
  write_record(static_cast<json_report_state*>(state),
               "{\"type\":\"range\",\"start_cylinder\":" + std::to_string(plan.start_cylinder) +
                   ",\"end_cylinder\":" + std::to_string(plan.end_cylinder) +
                   ",\"track_bytes\":" + number(plan.track_bytes) + "}");
}

// A record of one occurrence is about to be written: they are numbered
// from the report's first, as the places number the occurrences.
void note_occurrence_record(json_report_state* json) {
  // Must run just before the write_record of the same occurrence, as records is then that line's
  // index. With start, disk and range written, records is 3, so first_find becomes 3: the fourth
  // line. Later occurrences leave it alone.
  if (json->occurrences == 0) json->first_find = json->records;
  json->occurrences += 1;
}

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_of(const unsigned char* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // High four bits first, then the low four: 0xfc gives "fc".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// A keyword as the list gave it: its text when it is UTF-8, and otherwise
// its bytes with every byte outside printable ASCII as "\xNN", so that a
// Latin-1 "M\xfcller" never reads as the UTF-8 "Müller".
std::string keyword_text(const unsigned char* text, std::size_t length) {
  if (is_utf8(text, length)) return json_string(text, length, true);
  const std::string escaped = printable(reinterpret_cast<const char*>(text), length);
  return json_string(reinterpret_cast<const unsigned char*>(escaped.data()), escaped.size(), true);
}

// The containers a decoded find came from, outermost first: each one's
// kind, name and where it starts (on the disk, or in the data before it).
std::string chain_of(const decoded_origin& origin) {
  // An origin with no links gives "[]".
  std::string chain = "[";
  for (std::uint32_t i = 0; i < origin.chain_length; ++i) {
    const container_link& link = origin.chain[i];
    // The name is also given in hex because its text can be ambiguous: the single byte 0xfc and
    // the UTF-8 bytes c3 bc both read as "ü". The hex tells them apart.
    chain += std::string(i == 0 ? "" : ",") + "{\"kind\":\"" + link.kind + "\",\"name\":" +
             json_string(link.name, link.name_length, true) + ",\"name_hex\":\"" +
             hex_of(link.name, link.name_length) + "\",\"offset\":" + number(link.offset) + "}";
  }
  return chain + "]";
}

// A text field, as the text of the find's form.
std::string form_text_field(text_form form, const unsigned char* bytes, std::size_t length,
                            text_edge edge) {
  // text_in_form does the conversion from the find's form; its result is then only quoted and
  // escaped.
  const std::string text = text_in_form(form, bytes, length, edge);
  return json_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// A find's bytes and those around it: `before` bytes from `start`, the
// match's `length`, `after` more; each as text of the find's form and in hex.
std::string context_fields(text_form form, const unsigned char* start, std::uint32_t before,
                           std::uint32_t length, std::uint32_t after) {
  // The three stretches must lie one after another in memory, with before + length + after
  // readable bytes from start. With before 16 and length 4, the match begins at start + 16 and the
  // bytes after it at start + 20.
  const unsigned char* match = start + before;
  const unsigned char* past = match + length;
  // The edge says which end of a stretch touches the find: the bytes before it end there, the
  // match and the bytes after it start there.
  return "\"before\":" + form_text_field(form, start, before, text_edge::ends_at_find) +
         ",\"match\":" + form_text_field(form, match, length, text_edge::starts_at_find) +
         ",\"after\":" + form_text_field(form, past, after, text_edge::starts_at_find) +
         ",\"before_hex\":\"" + hex_of(start, before) + "\",\"match_hex\":\"" +
         hex_of(match, length) + "\",\"after_hex\":\"" + hex_of(past, after) + "\"";
}

// ,"file_offset":1018,"storage":"fragmented","pieces":[{"offset":...}]:
// for an occurrence read from a file as its file system assembles it, where
// in the file it lies, how the file holds it, and the disk stretches its
// bytes came from (for compressed data, each compression unit's).
std::string file_fields(const decoded_origin& origin, const occurrence& found) {
  // Without a storage the data was not read through a file system; the empty string lets the
  // caller join the result in without a test.
  if (origin.storage == nullptr) return "";
  // In a container the file holds: where the container starts in the file.
  const std::uint64_t in_file = origin.chain_length > 1 ? origin.chain[1].offset : found.start;
  // With one link in the chain, the occurrence's own start is the offset in the file. With more,
  // the second link's start is told here, and the occurrence's place inside the decoded data
  // appears as decoded_offset.
  std::string fields = ",\"file_offset\":" + number(in_file) + ",\"storage\":\"" +
                       origin.storage + "\",\"pieces\":[";
  for (std::uint32_t i = 0; i < origin.piece_count; ++i) {
    const disk_piece& piece = origin.pieces[i];
    fields += std::string(i == 0 ? "" : ",") + "{\"offset\":" + number(piece.start) +
              ",\"length\":" + number(piece.length) + ",\"lba\":" + number(piece.lba) +
              ",\"cylinder\":" + number(piece.where.cylinder) +
              ",\"head\":" + number(piece.where.head) +
              ",\"sector\":" + number(piece.where.sector_index + 1) + "}";
  }
  return fields + "]";
}

// The fields of an occurrence found in decoded data: where its outermost
// container starts, the chain of containers down to the data, which view
// of it was searched, where in the data (or text) it lies, and its context
// from the decoded bytes.
std::string decoded_fields(const find_record& find, const occurrence& found) {
  // Needs an occurrence with an origin; tell_keyword_found checks this before it calls.
  const decoded_origin& origin = *found.origin;
  const std::uint32_t length = static_cast<std::uint32_t>(found.end - found.start);
  // Offsets in decoded data become offsets in the context kept from it. With context_start 1000,
  // context_length 100 and a match from 1040 to 1044, at is 40, length 4 and after 100 - 40 - 4 =
  // 56. The context must hold the whole match, as the arithmetic is unsigned.
  const std::uint32_t at = static_cast<std::uint32_t>(found.start - origin.context_start);
  const unsigned char* context = origin.context;
  const std::uint32_t after = origin.context_length - at - length;
  // Read from a file: placed at its own first piece.
  const bool from_file = origin.storage != nullptr && origin.piece_count > 0;
  // The offset and sector_offset are those of the outermost container, not of the match itself.
  // The sector and its cylinder, head and number come from the first piece for data read from a
  // file, and from the find record otherwise. An empty view name is told as "bytes".
  return location_fields(origin.container_offset, from_file ? origin.pieces[0].lba : find.lba,
                         static_cast<std::uint32_t>(origin.container_offset % kSectorSize),
                         from_file ? origin.pieces[0].where : find.where) +
         file_fields(origin, found) +
         ",\"chain\":" + chain_of(origin) + ",\"view\":\"" +
         (origin.view[0] != '\0' ? origin.view : "bytes") +
         "\",\"decoded_offset\":" + number(found.start) +
         ",\"decoding\":\"" + origin.ending + "\",\"checksum\":\"" + origin.checksum +
         "\",\"occurrences_in_data\":" + number(origin.total) +
         "," + context_fields(find.form, context, at, length, after);
}

// One find record can hold several occurrences; each becomes a line of its own, sharing the
// keyword, form, line number and dump worked out once before the loop.
void tell_keyword_found(json_report_state* json, const find_record& find) {
  const byte_window& bytes = find.bytes;
  const unsigned char* sector = bytes.sector;
  const std::string keyword = keyword_text(find.word->text, find.word->length);
  const std::string keyword_hex = "\"" + hex_of(find.word->text, find.word->length) + "\"";
  // Stays the bare word null unless a dump was numbered and written without error, so a named dump
  // is one whose writing reported no failure.
  std::string dump = "null";
  if (find.dump_ordinal != 0 && find.dump_error == 0) {
    char name[kDumpNameSize];
    format_dump_name(find.dump_ordinal, name);
    dump = "\"" + std::string(name) + "\"";
  }
  // Occurrences outside decoded data carry disk offsets; taking away the sector's start turns them
  // into offsets in the sector's bytes.
  const std::uint64_t sector_start = find.lba * kSectorSize;
  for (std::uint32_t i = 0; i < find.count; ++i) {
    const occurrence& found = find.occurrences[i];
    if (found.origin != nullptr) {
      note_occurrence_record(json);
      write_record(json, "{\"type\":\"find\",\"keyword\":" + keyword +
                             ",\"keyword_hex\":" + keyword_hex +
                             ",\"keyword_index\":" + number(find.word->index) + ",\"form\":\"" +
                             form_name(find.form) + "\"," + decoded_fields(find, found) +
                             ",\"line\":" + number(find.ordinal) + ",\"dump\":" + dump + "}");
      // The arithmetic below counts from the sector's start on the disk, which means nothing for
      // an offset in decoded data.
      continue;
    }
    const std::uint32_t at = static_cast<std::uint32_t>(found.start - sector_start);
    // The window holds bytes.before bytes ahead of the sector, so a match at 10 with 16 held has
    // 26 bytes in front of it, of which at most kContextBytes are shown. At the very start of the
    // held bytes the result is 0.
    const std::uint32_t before = std::min<std::uint32_t>(kContextBytes, at + bytes.before);
    const std::uint32_t length = static_cast<std::uint32_t>(found.end - found.start);
    const std::uint32_t end = at + length;
    // A match may run past the sector's end into the bytes.after bytes held behind it. What
    // remains of the window after the match is capped in the same way; the match must end inside
    // the window, or the unsigned subtraction wraps.
    const std::uint32_t after =
        std::min<std::uint32_t>(kContextBytes, kSectorSize + bytes.after - end);
    note_occurrence_record(json);
    // sector + at - before may point ahead of the sector, but not ahead of the window, since
    // before is at most at + bytes.before.
    write_record(json, "{\"type\":\"find\",\"keyword\":" + keyword +
                           ",\"keyword_hex\":" + keyword_hex +
                           ",\"keyword_index\":" + number(find.word->index) + ",\"form\":\"" +
                           form_name(find.form) + "\"," +
                           location_fields(found.start, find.lba, at, find.where) +
                           ",\"line\":" + number(find.ordinal) + ",\"dump\":" + dump +
                           "," + context_fields(find.form, sector + at - before, before,
                                                length, after) +
                           "}");
  }
}

// Uses the first occurrence alone, so the record must have at least one. It counts as an
// occurrence like a keyword's, which lets it be given a place later.
void tell_signature_found(json_report_state* json, const find_record& find) {
  const occurrence& found = find.occurrences[0];
  note_occurrence_record(json);
  write_record(json, "{\"type\":\"signature\"," +
                         location_fields(found.start, find.lba,
                                         static_cast<std::uint32_t>(found.start % kSectorSize),
                                         find.where) +
                         "}");
}

void tell_found(void* state, const find_record& find) {
  json_report_state* json = static_cast<json_report_state*>(state);
  // Counts find records, while occurrences counts the matches within them: a record with three
  // matches adds 1 here and 3 there.
  json->lines += 1;
  // These notes feed keywords_by_place in rewrite_with_places, which runs only for a string
  // search.
  if (json->options.files && json->mode == search_mode::string)
    note_occurrence_words(&json->words, find);
  if (find.kind == find_kind::boot_signature)
    tell_signature_found(json, find);
  else
    tell_keyword_found(json, find);
}

// Starts with a comma, for use after the other fields of the end record.
std::string totals(const json_report_state* json) {
  return ",\"occurrences\":" + number(json->occurrences) + ",\"lines\":" + number(json->lines);
}

// The one place an "end" record is written, however the search ended (a
// stop by a signal has its own, format_stopped_record).
void tell_search_ended(void* state, const search_end& end) {
  json_report_state* json = static_cast<json_report_state*>(state);
  // The first ending told wins; a second call writes nothing, so the report does not get two end
  // records from here.
  if (json->ended) return;
  json->ended = true;
  std::string record = "{\"type\":\"end\",\"verdict\":";
  switch (end.kind) {
    case search_end::how::finished:
      record += end.verdict.found ? "\"found\"" : "\"not found\"";
      break;
    case search_end::how::read_failed: {
      char rc[16];
      // At least four digits: 0x20 is written "0x0020". Sixteen characters also leave room for a
      // full 32-bit value.
      std::snprintf(rc, sizeof rc, "0x%04x", end.failure.rc);
      // Only a cylinder and head come with the failure, so the sector is always told as 1.
      record += "\"read failed\",\"cylinder\":" + number(end.failure.cylinder) +
                ",\"head\":" + number(end.failure.head) + ",\"sector\":1,\"rc\":\"" + rc + "\"";
      break;
    }
    case search_end::how::error:
      record += "\"error\"" + text_field("reason", end.reason != nullptr ? end.reason : "");
      break;
  }
  // The counts are also told after a read failure, for what was decoded up to then, but not after
  // an error. Each optional part below opens with a comma, as the verdict always stands before it.
  if (end.decoding != nullptr && end.kind != search_end::how::error) {
    record += ",\"containers\":{";
    for (container_kind kind : kContainerKindsTold) {
      // The counters are indexed by the kind's own enum value, not by its position in
      // kContainerKindsTold, so reordering that list changes only the order of the output.
      const int k = static_cast<int>(kind);
      record += std::string(kind == kContainerKindsTold[0] ? "" : ",") + "\"" +
                container_kind_label(kind) + "\":{\"decoded\":" +
                number(end.decoding->decoded[k]) +
                ",\"damaged\":" + number(end.decoding->damaged[k]) +
                ",\"not_searchable\":" + number(end.decoding->not_searchable[k]) +
                ",\"checksum_failed\":" + number(end.decoding->checksum_failed[k]) + "}";
    }
    record += ",\"finds_not_told\":" + number(end.decoding->finds_not_told) +
              ",\"starts_not_searched\":" + number(end.decoding->starts_not_searched) +
              ",\"not_decoded_to_their_end\":[";
    // Each entry gives the place on the disk, the nesting depth and the offset inside; an unknown
    // place is null. Those beyond the kept list appear only as a number in not_decoded_not_listed.
    for (std::size_t i = 0; i < end.decoding->troubles.size(); ++i) {
      const container_trouble& trouble = end.decoding->troubles[i];
      record += std::string(i == 0 ? "" : ",") + "{\"kind\":\"" +
                container_kind_label(trouble.kind) + "\",\"ending\":\"" +
                decode_end_label(trouble.end) + "\"," +
                location_fields(trouble.disk_offset, trouble.lba,
                                static_cast<std::uint32_t>(trouble.disk_offset % kSectorSize),
                                trouble.where) +
                ",\"depth\":" + number(static_cast<std::uint64_t>(trouble.depth)) +
                ",\"inner_offset\":" + number(trouble.inner_offset) +
                ",\"place\":" + optional_text(trouble.place) + "}";
    }
    record += "],\"not_decoded_not_listed\":" + number(end.decoding->troubles_not_listed) + "}";
  }
  // A plain count per kind, chosen by the same enum value as above.
  if (end.not_searched_inside != nullptr && end.kind != search_end::how::error) {
    record += ",\"not_searched_inside\":{";
    for (container_kind kind : kContainerKindsTold)
      record += std::string(kind == kContainerKindsTold[0] ? "" : ",") + "\"" +
                container_kind_label(kind) +
                "\":" + number(end.not_searched_inside[static_cast<int>(kind)]);
    record += "}";
  }
  // Told only for a search that finished; after a read failure or an error this part is absent.
  if (end.logical != nullptr && end.kind == search_end::how::finished) {
    const logical_summary& files = *end.logical;
    record += ",\"files\":{\"read\":" + number(files.files) +
              ",\"streams\":" + number(files.streams) +
              ",\"fragmented\":" + number(files.fragmented) +
              ",\"joins\":" + number(files.joins) +
              ",\"compressed\":" + number(files.compressed) +
              ",\"resident\":" + number(files.resident) +
              ",\"not_read\":" + number(files.not_read) + ",\"bytes\":" + number(files.bytes) +
              ",\"finds\":" + number(files.finds) +
              ",\"containers_read_whole\":" + number(files.containers_read_whole) +
              ",\"warnings\":[";
    for (std::size_t i = 0; i < files.warnings.size(); ++i)
      record += (i == 0 ? "" : ",") + text_of(files.warnings[i]);
    // Unlike the optional texts, an empty failure is written as "" and not as null.
    record += "]" + text_field("failure", files.failure) + "}";
  }
  write_record(json, record + totals(json) + "}");
}

// [{"keyword":"memo","keyword_index":1,"occurrences":2},...]
std::string keyword_counts(const std::vector<keyword_count>& counts) {
  // The opening bracket makes the size 1, so a size above 1 means an entry is already there and a
  // comma is due.
  std::string list = "[";
  for (const keyword_count& count : counts)
    list += std::string(list.size() > 1 ? "," : "") + "{\"keyword\":" +
            keyword_text(count.word->text, count.word->length) +
            ",\"keyword_index\":" + number(count.word->index) +
            ",\"occurrences\":" + number(count.occurrences) + "}";
  return list + "]";
}

// ,"keywords":[...],"members":[{"chain":"word/document.xml","keywords":[...]}]:
// which keywords a place holds, and in which members of its containers.
std::string keyword_fields(const place_keywords& keywords) {
  // Both lists are written even when empty, so a reader finds the same fields in each place that
  // has keywords.
  std::string fields = ",\"keywords\":" + keyword_counts(keywords.keywords) + ",\"members\":[";
  for (std::size_t m = 0; m < keywords.members.size(); ++m)
    fields += std::string(m > 0 ? "," : "") + "{\"chain\":" + text_of(keywords.members[m].chain) +
              ",\"keywords\":" + keyword_counts(keywords.members[m].keywords) + "}";
  return fields + "]";
}

// The fields that say where a find lives.
std::string place_fields(const find_place& place) {
  // Starts with a comma, so the fields can be put in just before a finished record's closing brace
  // as well as into a new place record.
  std::string fields = std::string(",\"place\":\"") + place_kind_name(place.kind) + "\"";
  // Partition 0 or below and an unnamed file system are left out rather than written as null.
  if (place.partition > 0) fields += ",\"partition\":" + std::to_string(place.partition);
  if (!place.file_system.empty()) fields += text_field("file_system", place.file_system);
  // Here the path is told only if there is one; a file or its slack always has the path field,
  // even when empty.
  if (place.kind == place_kind::file_system_data && !place.path.empty())
    fields += text_field("path", place.path);
  if (place.kind == place_kind::file || place.kind == place_kind::file_slack) {
    fields += text_field("path", place.path);
    fields += std::string(",\"deleted\":") + (place.deleted ? "true" : "false");
    fields += text_field("entry_label", place.entry_label);
    fields += ",\"entry\":" + number(place.entry);
  }
  return fields;
}

// The report written anew under a hidden name beside it, each occurrence's
// record with its place, then renamed over it: the report stays whole
// whatever happens meanwhile.  The records are read back in the order they
// were written: the occurrences' records, one after another from the
// first, are the occurrences as the places number them.  The new file's
// descriptor replaces the old one.
int rewrite_with_places(json_report_state* json, const places_found& places) {
  // Read from the start through a descriptor of its own (the writing one
  // is write-only, and its position must not move), of the same file.
  const std::string self = "/proc/self/fd/" + std::to_string(json->fd);
  // A spooled report has no name to open, so it is reached through its descriptor's entry in
  // /proc. A named one is opened by path, and O_NOFOLLOW refuses a symbolic link put in its place.
  const int reading = json->spooled ? open(self.c_str(), O_RDONLY | O_CLOEXEC)
                                    : open(json->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat written, read_back;
  // Device and inode together identify a file. If the path now leads to another file than the one
  // being written, the rewrite stops with ESTALE, before reading foreign lines or renaming over
  // that file.
  if (reading < 0 || fstat(json->fd, &written) != 0 || fstat(reading, &read_back) != 0 ||
      written.st_dev != read_back.st_dev || written.st_ino != read_back.st_ino) {
    const int error = reading < 0 ? errno : ESTALE;
    if (reading >= 0) close(reading);
    return error;
  }
  // From here on the stream owns the descriptor and fclose closes it; only when fdopen fails must
  // it be closed by hand.
  std::FILE* old = fdopen(reading, "r");
  if (old == nullptr) {
    const int error = errno;
    close(reading);
    return error;
  }
  // The hidden file goes into the report's own directory, because rename works only within one
  // file system. For "out/run.json" and process 42 it is "out/.run.json.42.partial".
  const std::size_t slash = json->path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : json->path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? json->path : json->path.substr(slash + 1);
  const std::string partial = directory + "." + name + "." + std::to_string(getpid()) + ".partial";
  // O_EXCL makes the open fail if the name already exists, so no other file is overwritten. A
  // spool is replaced by another unnamed file, opened for reading too, as it must be copied out
  // later.
  const int fd =
      json->spooled ? open(spool_directory(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                    : open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    std::fclose(old);
    return error;
  }
  // A working copy, so write_record counts and fails on it while json keeps its own descriptor and
  // count until the new file is complete.
  json_report_state fresh = *json;
  fresh.fd = fd;
  fresh.write_error = 0;
  fresh.records = 0;
  char* line = nullptr;
  std::size_t capacity = 0;
  for (std::uint64_t at = 0;; ++at) {
    const ssize_t length = getline(&line, &capacity, old);
    if (length <= 0) break;
    std::string record(line, static_cast<std::size_t>(length));
    // write_record adds the newline again; leaving this one would produce an empty line and hide
    // the closing brace.
    if (!record.empty() && record.back() == '\n') record.pop_back();
    // Wraps to a huge number for lines before the first find; the test of at against first_find
    // below keeps those out.
    const std::uint64_t occurrence = at - json->first_find;
    if (json->occurrences > 0 && at >= json->first_find && occurrence < json->occurrences &&
        occurrence < places.place_of.size() && places.place_of[occurrence] != kNoPlace &&
        !record.empty() && record.back() == '}')
      record.insert(record.size() - 1, place_fields(places.places[places.place_of[occurrence]]));
    write_record(&fresh, record);
  }
  // getline allocates this buffer and enlarges it as needed; the caller has to free it.
  std::free(line);
  std::fclose(old);
  // For a signature search the list is empty, and the size check below then leaves the keyword
  // fields out.
  const std::vector<place_keywords> keywords =
      json->mode == search_mode::string ? keywords_by_place(json->words, places)
                                        : std::vector<place_keywords>{};
  // The i-th place goes with the i-th count and the i-th keyword entry, so these lists must keep
  // the same order.
  for (std::size_t i = 0; i < places.places.size(); ++i)
    write_record(&fresh, "{\"type\":\"place\",\"occurrences\":" + number(places.occurrences[i]) +
                             place_fields(places.places[i]) +
                             (i < keywords.size() ? keyword_fields(keywords[i]) : "") + "}");
  for (const disk_area& area : places.areas)
    write_record(&fresh, "{\"type\":\"partition\",\"partition\":" + number(area.partition) +
                             ",\"start\":" + number(area.start) + ",\"end\":" +
                             number(area.end) + text_field("file_system", area.file_system) +
                             text_field("description", area.description) + "}");
  for (const std::string& warning : places.warnings)
    write_record(&fresh, "{\"type\":\"warning\"" + text_field("text", warning) + "}");
  // The rename waits until each write has succeeded, so a full disk leaves the old report in
  // place.
  if (fresh.write_error == 0 && !json->spooled && rename(partial.c_str(), json->path.c_str()) != 0)
    fresh.write_error = errno;
  // Reached after a failed write or a failed rename; json still has its old descriptor and count,
  // so the caller can go on adding to the streamed report.
  if (fresh.write_error != 0) {
    if (!json->spooled) unlink(partial.c_str());
    close(fd);
    return fresh.write_error;
  }
  // The new file under the old descriptor's number, which others hold.
  if (dup2(fd, json->fd) < 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  // After dup2 both numbers mean the new file; only the spare one is closed.
  close(fd);
  // Lines were added after the copied ones, so the count must follow. first_find stays right,
  // because no line was put in before it.
  json->records = fresh.records;
  return 0;
}

void tell_places_found(void* state, const places_found& places) {
  json_report_state* json = static_cast<json_report_state*>(state);
  const int error = rewrite_with_places(json, places);
  // The report as streamed stands, without places: say so in it.
  if (error != 0)
    write_record(json, "{\"type\":\"warning\"" +
                           text_field("text", std::string("the places of the finds could not be "
                                                          "written into the report: ") +
                                                  std::strerror(error)) +
                           "}");
}

// A cylinder that was not given is null, which tells it apart from one given as 0.
std::string options_object(const json_run_options& o) {
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "{\"disk\":" + std::to_string(o.disk) +
         ",\"start_cylinder\":" + (o.start_given ? std::to_string(o.start_cylinder) : "null") +
         ",\"end_cylinder\":" + (o.end_given ? std::to_string(o.end_cylinder) : "null") +
         ",\"dump\":" + flag(o.dump) + ",\"output_dir\":" + optional_text(o.output_dir) +
         ",\"keyword_list\":" + optional_text(o.keyword_list) + ",\"utf16\":" + flag(o.utf16) +
         ",\"encodings\":" + optional_text(o.encodings) +
         ",\"lba\":" + flag(o.lba) + ",\"files\":" + flag(o.files) +
         // Only when asked for: reports without it stay as they were.
         (o.decode ? ",\"decode\":true" : "") + (o.logical ? ",\"logical\":true" : "") + "}";
}

std::string start_record(const json_report_state* state) {
  std::string record =
      std::string("{\"type\":\"start\",\"program\":\"platterhunt\",\"version\":\"") + kVersion +
      "\",\"mode\":\"" + (state->mode == search_mode::string ? "string" : "signature") +
      "\",\"arguments\":[";
  for (std::size_t i = 0; i < state->arguments.size(); ++i)
    record += (i == 0 ? "" : ",") + text_of(state->arguments[i]);
  record += "],\"options\":" + options_object(state->options) + ",\"keywords\":[";
  // With no keyword set the list stays "[]".
  if (state->keywords != nullptr) {
    const keyword_set& set = *state->keywords;
    for (std::size_t i = 0; i < set.words.size(); ++i) {
      record += (i == 0 ? "{" : ",{") + std::string("\"index\":") + number(i) +
                ",\"text\":" + keyword_text(set.words[i].text, set.words[i].length) +
                ",\"hex\":\"" + hex_of(set.words[i].text, set.words[i].length) + "\"" +
                ",\"forms\":[";
      bool first = true;
      for (const search_pattern& pattern : set.patterns) {
        // Patterns of all keywords share one list, so it is gone through for each keyword and
        // those of others are skipped. The forms keep the order of that list.
        if (pattern.keyword_index != i) continue;
        record += (first ? "\"" : ",\"") + std::string(form_name(pattern.form)) + "\"";
        first = false;
      }
      record += "]}";
    }
  }
  return record + "]}";
}

}  // namespace

std::string json_string(const unsigned char* bytes, std::size_t length, bool utf8_as_text) {
  // Decided for the whole string at once: a single invalid byte makes every byte from 0x80 up an
  // escape, instead of mixing both ways in one text.
  const bool as_text = utf8_as_text && is_utf8(bytes, length);
  std::string out = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && as_text) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out + "\"";
}

// The values are given by position, so they must follow the order of the struct's fields. The
// descriptor of -1 means not opened yet, and close_json_report then does nothing. The keyword set
// is kept as a pointer and must still exist when the start record is written.
json_report_state new_json_report(search_mode mode, const keyword_set* keywords,
                                  std::vector<std::string> arguments,
                                  const json_run_options& options) {
  return json_report_state{-1,      "",   false,           false, mode, keywords,
                           std::move(arguments), options, disk_geometry{}, 0,  0,
                           0,       0,    false,           0,     occurrence_words{}};
}

int open_json_report(const std::string& given, const std::string& directory, bool places_later,
                     json_report_state* state) {
  std::string path = given;
  if (path.empty()) {
    console_puts("Error: /REPORT: names no file\n");
    return 1;
  }
  if (path == "-") {
    state->path = path;
    state->to_standard_output = true;
    state->spooled = places_later;
    // Standard output may be a pipe, which cannot be read back or replaced. If places are to be
    // added later, the report is therefore collected in an unnamed file first.
    state->fd = places_later ? open(spool_directory(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                             : STDOUT_FILENO;
    if (state->fd < 0) {
      console_printf("Error: The report for standard output cannot be held in %s: %s\n",
                     spool_directory(), std::strerror(errno));
      return 1;
    }
    // A failed write is not an error of opening here; it stays in write_error and
    // close_json_report tells of it.
    write_record(state, start_record(state));
    return 0;
  }
  int fd = -1;
  if (make_report_file(given, directory, "Report file", &path, &fd) != 0) return 1;
  state->fd = fd;
  // The path as make_report_file left it is kept, not the one given: rewrite_with_places opens and
  // renames by it.
  state->path = path;
  write_record(state, start_record(state));
  if (state->write_error != 0) {
    console_printf("Error: Report file %s cannot be written: %s\n", path.c_str(),
                   std::strerror(state->write_error));
    return 1;
  }
  return 0;
}

// Prints nothing; the caller gets 0 or the errno value. With spooled set, close_json_report will
// copy the file to standard output, although to_standard_output is false.
int open_json_spool(json_report_state* state) {
  state->path = "";
  state->to_standard_output = false;
  state->spooled = true;
  state->fd = open(spool_directory(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (state->fd < 0) return errno;
  write_record(state, start_record(state));
  return state->write_error;
}

// The report holds only a pointer to the state, so the state must outlive it.
report make_json_report(json_report_state* state) {
  return report{state, tell_disk_measured, tell_search_started, tell_found, tell_places_found,
                tell_search_ended};
}

// Safe to call twice, since fd is -1 after the first time. The copy has to come before the close:
// an unnamed file is gone once its last descriptor is closed.
void close_json_report(json_report_state* state) {
  if (state->fd < 0) return;
  if (state->spooled) copy_spool_to_standard_output(state->fd);
  if (state->write_error != 0)
    console_printf("Warning: Report file %s is not complete: %s\n",
                   state->to_standard_output ? "on standard output" : state->path.c_str(),
                   std::strerror(state->write_error));
  // Standard output belongs to the whole process and stays open for others.
  if (state->fd != STDOUT_FILENO) close(state->fd);
  state->fd = -1;
}

void copy_spool_to_standard_output(int spool) {
  // Static, so 64 KiB do not burden the stack; two copies must not run at the same time.
  static char buffer[65536];
  off_t at = 0;
  for (;;) {
    // Reads at an offset of its own and leaves the descriptor's position alone. A spool of 100000
    // bytes comes as 65536, then 34464, then 0, which ends the copy.
    const ssize_t got = pread(spool, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = write(STDOUT_FILENO, buffer + sent, static_cast<std::size_t>(got - sent));
      if (wrote < 0 && errno == EINTR) continue;
      // If standard output takes no more, the copy stops without a message.
      if (wrote <= 0) return;
      sent += wrote;
    }
    at += got;
  }
}

// Works in the caller's buffer and without std::string, since allocating memory is not allowed in
// a signal handler. The size must be at least 1 for the ending zero. The signal name goes in
// unescaped, and the returned length is that of the text built.
std::size_t format_stopped_record(const char* signal_name, int stage, long resume_cylinder,
                                  char* text, std::size_t size) {
  std::size_t length = 0;
  text[0] = '\0';
  append_text(text, size, &length, "{\"type\":\"end\",\"verdict\":\"stopped\",\"signal\":\"");
  append_text(text, size, &length, signal_name);
  append_text(text, size, &length, "\"");
  // Only during the search itself is there a cylinder to go on from.
  if (stage == 1) {
    append_text(text, size, &length, ",\"resume_cylinder\":");
    append_number(text, size, &length, resume_cylinder);
  }
  // Any stage other than 0, 1 or 3 counts as after the search. The newline is part of the text
  // because this record does not pass through write_record.
  append_text(text, size, &length,
         stage == 0   ? ",\"stage\":\"before the search\"}\n"
         : stage == 1 ? ",\"stage\":\"searching\"}\n"
         : stage == 3 ? ",\"stage\":\"reading the files\"}\n"
                      : ",\"stage\":\"after the search\"}\n");
  return length;
}
