/*
 * Writes a search as JSON lines, one object per record, straight to a file descriptor.
 * start_json_report writes the first record, the handlers append disk, range and find records
 * while counting, and an end record carries the verdict and totals; `ended` keeps
 * end_json_report_early from adding a second one. The first write error stays in the state and
 * silences later records. Once places are known, the report is copied with them added, and the
 * copy takes over both its path and its descriptor number.
 */
#include "search/json_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "search/occurrences.h"
#include "search/sector_dump.h"

namespace {

constexpr const char kVersion[] = "1.0.1";

// Writes the record and its newline, going on after short writes. An error left by an earlier
// record skips the loop, so the report ends where writing first failed and the first errno is the
// one kept.
void write_record(json_report_state* state, std::string record) {
  record += '\n';
  const char* text = record.data();
  std::size_t left = record.size();
  while (left > 0 && state->write_error == 0) {
    const ssize_t wrote = write(state->fd, text, left);
    // A signal that came before any byte was written is no error; the same bytes are tried again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of 0 bytes sets no errno, so EIO is recorded; going on could loop forever.
      state->write_error = wrote < 0 ? errno : EIO;
      break;
    }
    text += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

std::string number(std::uint64_t value) { return std::to_string(value); }

const char* form_name(text_form form) { return form == text_form::ascii ? "ascii" : "utf16le"; }

// Where a sector is, as fields of a record.
std::string location_fields(std::uint64_t offset, std::uint64_t lba, std::uint32_t in_sector,
                            const sector_location& where) {
  return "\"offset\":" + number(offset) + ",\"lba\":" + number(lba) +
         ",\"sector_offset\":" + number(in_sector) + ",\"cylinder\":" + number(where.cylinder) +
         ",\"head\":" + number(where.head) + ",\"sector\":" + number(where.sector_index + 1);
}

std::string optional_text(const std::string& text) {
  return text.empty()
             ? "null"
             : json_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// The format of the bytes on the disk, from its kind ("qcow2 image" is
// qcow2, "E01 image, 3 segments" E01): a block device is read as it is, raw.
std::string disk_format(const std::string& kind) {
  const std::size_t image = kind.find(" image");
  return image == std::string::npos ? "raw" : kind.substr(0, image);
}

void tell_disk_measured(void* state, const disk_description& disk) {
  json_report_state* json = static_cast<json_report_state*>(state);
  json->geometry = disk.geometry;
  const std::string path(disk.path);
  const std::string kind(disk.kind);
  // The designator is a character: '2' - '0' is written as number 2.
  write_record(
      json,
      "{\"type\":\"disk\",\"number\":" + number(disk.designator - '0') + ",\"path\":" +
          json_string(reinterpret_cast<const unsigned char*>(path.data()), path.size(), true) +
          ",\"kind\":" +
          json_string(reinterpret_cast<const unsigned char*>(kind.data()), kind.size(), true) +
          ",\"format\":\"" + disk_format(kind) + "\",\"size\":" + number(disk.size_bytes) +
          ",\"sector_bytes\":" + number(disk.sector_bytes) + ",\"geometry\":{\"cylinders\":" +
          number(disk.geometry.cylinders) + ",\"heads\":" + number(disk.geometry.heads) +
          ",\"sectors_per_track\":" + number(disk.geometry.sectors_per_track) + "},\"warning\":" +
          optional_text(disk.warning != nullptr ? std::string(disk.warning) : std::string()) + "}");
}

void tell_search_started(void* state, const search_plan& plan) {
  // std::to_string keeps the sign of a cylinder, where number() would turn -1 into
  // 18446744073709551615.
  write_record(static_cast<json_report_state*>(state),
               "{\"type\":\"range\",\"start_cylinder\":" + std::to_string(plan.start_cylinder) +
                   ",\"end_cylinder\":" + std::to_string(plan.end_cylinder) +
                   ",\"track_bytes\":" + number(plan.track_bytes) + "}");
}

// Writes one record per occurrence but counts one line per call: a word at bytes 10 and 300 of a
// sector adds 2 to `occurrences` and 1 to `lines`, and both records carry the same "line".
void tell_string_found(void* state, const string_find& find) {
  json_report_state* json = static_cast<json_report_state*>(state);
  json->lines += 1;
  const byte_window& bytes = find.bytes;
  const unsigned char* sector = bytes.sector;
  const std::string keyword = json_string(find.word->text, find.word->length, true);
  std::string dump = "null";
  // Ordinal 0 means that no dump belongs to the find. A dump that failed is null as well, so a
  // name is written only for one without an error.
  if (find.dump_ordinal != 0) {
    char name[kDumpNameSize];
    format_dump_name(find.dump_ordinal, name);
    dump = find.dump_error == 0 ? "\"" + std::string(name) + "\"" : "null";
  }
  // Each occurrence that starts in the sector, found again in its bytes.
  for (const std::uint32_t at : occurrence_offsets(find)) {
    json->occurrences += 1;
    // The context may reach back into the bytes held ahead of the sector: for a match at byte 4
    // with 16 held, 20 are there, cut to kContextBytes.
    const std::uint32_t before = std::min<std::uint32_t>(kContextBytes, at + bytes.before);
    const std::uint32_t end = at + find.pattern_length;
    // A match may end past the sector, so the bytes held behind it count too. The window must hold
    // the whole match: the subtraction is unsigned and would wrap to a huge number if `end` lay
    // beyond it.
    const std::uint32_t after =
        std::min<std::uint32_t>(kContextBytes, kSectorSize + bytes.after - end);
    // The keyword is encoded as text where it can be, but before, match and after are bytes of the
    // disk and pass false, so that each byte is one character of the JSON string.
    write_record(json, "{\"type\":\"find\",\"keyword\":" + keyword +
                           ",\"keyword_index\":" + number(find.word->index) + ",\"form\":\"" +
                           form_name(find.form) + "\"," +
                           location_fields(find.lba * kSectorSize + at, find.lba, at, find.where) +
                           ",\"line\":" + number(find.ordinal) + ",\"dump\":" + dump +
                           ",\"before\":" + json_string(sector + at - before, before, false) +
                           ",\"match\":" + json_string(sector + at, find.pattern_length, false) +
                           ",\"after\":" + json_string(sector + end, after, false) + "}");
  }
}

void tell_signature_found(void* state, const signature_find& find) {
  json_report_state* json = static_cast<json_report_state*>(state);
  json->occurrences += 1;
  json->lines += 1;
  write_record(json, "{\"type\":\"signature\"," +
                         location_fields(find.lba * kSectorSize + 510, find.lba, 510, find.where) +
                         "}");
}

std::string totals(const json_report_state* json) {
  return ",\"occurrences\":" + number(json->occurrences) + ",\"lines\":" + number(json->lines);
}

// A failed read ends the report with its own verdict, so end_json_report_early adds nothing after
// it.
void tell_track_failed(void* state, const track_failure& failure) {
  json_report_state* json = static_cast<json_report_state*>(state);
  char rc[16];
  std::snprintf(rc, sizeof rc, "0x%04x", failure.rc);
  json->ended = true;
  write_record(json, "{\"type\":\"end\",\"verdict\":\"read failed\",\"cylinder\":" +
                         number(failure.cylinder) + ",\"head\":" + number(failure.head) +
                         ",\"sector\":1,\"rc\":\"" + rc + "\"" + totals(json) + "}");
}

void tell_search_finished(void* state, const search_verdict& verdict) {
  json_report_state* json = static_cast<json_report_state*>(state);
  json->ended = true;
  write_record(json, std::string("{\"type\":\"end\",\"verdict\":\"") +
                         (verdict.found ? "found" : "not found") + "\"" + totals(json) + "}");
}

std::string text_field(const char* name, const std::string& text) {
  return std::string(",\"") + name + "\":" +
         json_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// The fields that say where a find lives.
std::string place_fields(const find_place& place) {
  // Each field brings its leading comma, so the result can go right before a record's closing
  // brace.
  std::string fields = std::string(",\"place\":\"") + place_kind_name(place.kind) + "\"";
  if (place.partition > 0) fields += ",\"partition\":" + std::to_string(place.partition);
  if (!place.file_system.empty()) fields += text_field("file_system", place.file_system);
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

// The place of the find at byte `offset`, or null.
const find_place* place_at(const places_found& places, std::uint64_t offset) {
  // The search needs `offsets` in ascending order. place_of runs beside it and indexes `places`,
  // so finds can share an entry: with offsets {1000, 5000} and place_of {0, 0}, both get
  // places[0], while 3000 lands on 5000 and gives null.
  const auto at = std::lower_bound(places.offsets.begin(), places.offsets.end(), offset);
  if (at == places.offsets.end() || *at != offset) return nullptr;
  return &places.places[places.place_of[static_cast<std::size_t>(at - places.offsets.begin())]];
}

// The report written anew under a hidden name beside it, each find with its
// place, then renamed over it: the report stays whole whatever happens
// meanwhile.  The new file's descriptor replaces the old one.
int rewrite_with_places(json_report_state* json, const places_found& places) {
  // Read from the start through a descriptor of its own (the writing one
  // is write-only, and its position must not move), of the same file.
  const int reading = open(json->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // The path may name another file by now, so device and inode must match those of the open
  // descriptor before its lines are taken for the report's.
  struct stat written, read_back;
  if (reading < 0 || fstat(json->fd, &written) != 0 || fstat(reading, &read_back) != 0 ||
      written.st_dev != read_back.st_dev || written.st_ino != read_back.st_ino) {
    const int error = reading < 0 ? errno : ESTALE;
    if (reading >= 0) close(reading);
    return error;
  }
  // From here `old` owns `reading`, and fclose closes both.
  std::FILE* old = fdopen(reading, "r");
  if (old == nullptr) {
    const int error = errno;
    close(reading);
    return error;
  }
  const std::size_t slash = json->path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : json->path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? json->path : json->path.substr(slash + 1);
  // Kept in the report's own directory, since rename cannot cross file systems: "out/r.json" with
  // process id 42 gives "out/.r.json.42.partial".
  const std::string partial = directory + "." + name + "." + std::to_string(getpid()) + ".partial";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    std::fclose(old);
    return error;
  }
  // A copy of the state lets write_record fill the new file, while an error there stays out of
  // `json`, whose report can still go on.
  json_report_state fresh = *json;
  fresh.fd = fd;
  fresh.write_error = 0;
  char* line = nullptr;
  std::size_t capacity = 0;
  for (ssize_t length; (length = getline(&line, &capacity, old)) > 0;) {
    std::string record(line, static_cast<std::size_t>(length));
    if (!record.empty() && record.back() == '\n') record.pop_back();
    // Quotes inside JSON strings are escaped, so keyword text that looks like this field does not
    // match, and neither does "sector_offset", which has no quote before "offset". The 9 below is
    // the length of the text looked for, which puts strtoull on the first digit.
    const std::size_t offset_at = record.find("\"offset\":");
    if (offset_at != std::string::npos && record.back() == '}') {
      const find_place* place =
          place_at(places, std::strtoull(record.c_str() + offset_at + 9, nullptr, 10));
      if (place != nullptr) record.insert(record.size() - 1, place_fields(*place));
    }
    write_record(&fresh, record);
  }
  std::free(line);
  std::fclose(old);
  for (std::size_t i = 0; i < places.places.size(); ++i)
    write_record(&fresh, "{\"type\":\"place\",\"occurrences\":" + number(places.occurrences[i]) +
                             place_fields(places.places[i]) + "}");
  for (const std::string& warning : places.warnings)
    write_record(&fresh, "{\"type\":\"warning\"" + text_field("text", warning) + "}");
  // The copy replaces the report only after its records are written without error; on a failure up
  // to here the copy is removed and the old file stays.
  if (fresh.write_error == 0 && rename(partial.c_str(), json->path.c_str()) != 0)
    fresh.write_error = errno;
  if (fresh.write_error != 0) {
    unlink(partial.c_str());
    close(fd);
    return fresh.write_error;
  }
  // The new file under the old descriptor's number, which others hold.
  if (dup2(fd, json->fd) < 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  // json->fd now shares the new file's position, at its end, so later records are appended.
  close(fd);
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

std::string options_object(const json_run_options& o) {
  // A cylinder that was not given is null, which tells it from a given 0.
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "{\"disk\":" + std::to_string(o.disk) +
         ",\"start_cylinder\":" + (o.start_given ? std::to_string(o.start_cylinder) : "null") +
         ",\"end_cylinder\":" + (o.end_given ? std::to_string(o.end_cylinder) : "null") +
         ",\"dump\":" + flag(o.dump) + ",\"output_dir\":" + optional_text(o.output_dir) +
         ",\"keyword_list\":" + optional_text(o.keyword_list) + ",\"utf16\":" + flag(o.utf16) +
         ",\"lba\":" + flag(o.lba) + ",\"files\":" + flag(o.files) + "}";
}

}  // namespace

std::string json_string(const unsigned char* bytes, std::size_t length, bool utf8_as_text) {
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

// Belongs before the other records. The result is 0 or the errno of the failed write, so the
// caller can give up before searching.
int start_json_report(json_report_state* state) {
  std::string record =
      std::string("{\"type\":\"start\",\"program\":\"platterhunt\",\"version\":\"") + kVersion +
      "\",\"mode\":\"" + (state->mode == search_mode::string ? "string" : "signature") +
      "\",\"arguments\":[";
  for (std::size_t i = 0; i < state->arguments.size(); ++i) {
    const std::string& argument = state->arguments[i];
    record +=
        (i == 0 ? "" : ",") +
        json_string(reinterpret_cast<const unsigned char*>(argument.data()), argument.size(), true);
  }
  record += "],\"options\":" + options_object(state->options) + ",\"keywords\":[";
  if (state->keywords != nullptr) {
    const keyword_set& set = *state->keywords;
    for (std::size_t i = 0; i < set.words.size(); ++i) {
      record += (i == 0 ? "{" : ",{") + std::string("\"index\":") + number(i) +
                ",\"text\":" + json_string(set.words[i].text, set.words[i].length, true) +
                ",\"forms\":[";
      bool first = true;
      // A pattern's keyword_index is the keyword's position in `words`, which is how its forms are
      // gathered here.
      for (const search_pattern& pattern : set.patterns) {
        if (pattern.keyword_index != i) continue;
        record += (first ? "\"" : ",\"") + std::string(form_name(pattern.form)) + "\"";
        first = false;
      }
      record += "]}";
    }
  }
  record += "]}";
  write_record(state, record);
  return state->write_error;
}

// Ends a report whose search stopped without a verdict. After an end record it does nothing, so it
// may also be called once the search has ended normally.
void end_json_report_early(json_report_state* state, const char* reason) {
  if (state->ended) return;
  state->ended = true;
  const std::string text(reason);
  write_record(state, "{\"type\":\"end\",\"verdict\":\"error\"" + text_field("reason", text) +
                          totals(state) + "}");
}

report make_json_report(json_report_state* state) {
  return report{state,
                tell_disk_measured,
                tell_search_started,
                tell_string_found,
                tell_signature_found,
                tell_track_failed,
                tell_search_finished,
                tell_places_found};
}
