/*
 * Builds a page that carries the run's records, the kept sectors and the script that draws them.
 * open_html_report writes a placeholder page and opens a spool for the records; during the run the
 * tell_ functions forward each event to a JSON report on that spool, and tell_found also keeps the
 * find's sector. When the search ends, write_page replaces the placeholder with head, records and
 * tail. Errors stay in html_report_state until close_html_report tells them. html_page builds the
 * page in memory with the same put functions.
 */
#include "report/html_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/console.h"
#include "report/html_page.h"
#include "report/report_file.h"

namespace {

// What the file says from the start of the run until its end.
constexpr char kUnfinishedPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Platterhunt report: not finished</title></head><body>"
    "<p>The run that writes this report has not finished: it is still under way, or it was "
    "ended before it could write the report.</p></body></html>\n";

// Loops because write may take fewer bytes than asked. Returns 0 or an errno; a write of zero
// bytes becomes EIO, so the loop cannot spin on it.
int write_all(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = write(fd, text, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    text += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return 0;
}

// Where the page goes: a file, in pieces of about a MiB, or a string.
struct page_writer {
  int fd;            // -1: into `text`
  std::string text;  // the page, or the piece not yet written
  int error;         // the first errno of a write that failed, or 0
};

// Nothing more is written after a first error, so `error` keeps the earliest errno. A page without
// a file stays in `text` for the caller.
void flush(page_writer* out) {
  if (out->fd < 0 || out->error != 0) return;
  out->error = write_all(out->fd, out->text.data(), out->text.size());
  out->text.clear();
}

void put(page_writer* out, std::string_view text) {
  out->text.append(text);
  if (out->fd >= 0 && out->text.size() >= (1u << 20)) flush(out);
}

// Missing bytes at the end count as zero and their characters become '=': a lone 0x41 gives QQ==.
void append_base64(const unsigned char* bytes, std::size_t length, page_writer* out) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < length; i += 3) {
    const unsigned a = bytes[i];
    const unsigned b = i + 1 < length ? bytes[i + 1] : 0;
    const unsigned c = i + 2 < length ? bytes[i + 2] : 0;
    const unsigned value = a << 16 | b << 8 | c;
    const char quad[4] = {alphabet[value >> 18 & 63], alphabet[value >> 12 & 63],
                          i + 1 < length ? alphabet[value >> 6 & 63] : '=',
                          i + 2 < length ? alphabet[value & 63] : '='};
    put(out, std::string_view(quad, 4));
  }
}

// JSON Lines as the content of a script element: a "<" can only stand in a
// string there, where \u003c is the same character, so that nothing in
// the records can end the element.
void put_records(std::string_view records, page_writer* out) {
  for (std::size_t at = 0; at < records.size();) {
    const std::size_t next = records.find('<', at);
    put(out, records.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    put(out, "\\u003c");
    at = next + 1;
  }
}

// The records as the JSON report wrote them, from their file of no name.
int put_records_of_file(int fd, page_writer* out) {
  char buffer[65536];
  // Reading by offset leaves the descriptor's file position as it was. The return value tells only
  // of reading: a failed write of the page stays in out->error, which write_page looks at after
  // its last flush.
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    put_records(std::string_view(buffer, static_cast<std::size_t>(got)), out);
    at += got;
  }
}

// Ends inside the open records element, so the records must follow at once. The policy's digests
// cover the exact content of the style and script elements: even a line break added between tag
// and text would make the browser refuse them.
void put_page_head(page_writer* out) {
  const html_asset style = html_page_style();
  const html_asset script = html_page_script();
  put(out,
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'sha256-");
  put(out, script.sha256_base64);
  put(out, "'; style-src 'sha256-");
  put(out, style.sha256_base64);
  put(out,
      "'; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Platterhunt report</title>\n<style>");
  put(out, style.text);
  put(out,
      "</style>\n</head>\n<body>\n<noscript><p>This report is drawn by its own script: "
      "allow JavaScript for this file to see it. Its records stand in the page's source as "
      "JSON Lines.</p></noscript>\n<script type=\"application/json\" id=\"records\">\n");
}

// Must come after the records, since its first text closes their element. Each kept sector becomes
// one line: its LBA, a space and its bytes in base64.
void put_page_tail(const html_report_state& state, page_writer* out) {
  put(out, "</script>\n<script type=\"text/plain\" id=\"sectors\" data-left-out=\"");
  put(out, std::to_string(state.sectors_left_out));
  put(out, "\">\n");
  for (std::size_t i = 0; i < state.sector_lbas.size(); ++i) {
    put(out, std::to_string(state.sector_lbas[i]));
    put(out, " ");
    // keep_sector appends to both vectors together, so the bytes of sector i start at i *
    // kSectorSize.
    append_base64(state.sector_bytes.data() + i * kSectorSize, kSectorSize, out);
    put(out, "\n");
  }
  put(out, "</script>\n<script>");
  // The script runs as soon as the browser has parsed it, so it stands after the two data elements
  // it needs.
  put(out, html_page_script().text);
  put(out, "</script>\n</body>\n</html>\n");
}

// Copies the sector, as the page is written only at the end. Finds at LBA 67, 67 and 90 keep two
// sectors.
void keep_sector(html_report_state* html, const find_record& find) {
  if (find.bytes.sector == nullptr || find.kind == find_kind::container_start) return;
  // Finds come in disk order: a sector's finds follow one another.
  if (!html->sector_lbas.empty() && html->sector_lbas.back() == find.lba) return;
  if (html->sector_lbas.size() >= kHtmlMaxSectors) {
    html->sectors_left_out += 1;
    return;
  }
  html->sector_lbas.push_back(find.lba);
  html->sector_bytes.insert(html->sector_bytes.end(), find.bytes.sector,
                            find.bytes.sector + kSectorSize);
}

// Leaves the placeholder in the file when writing the records had failed, since the file is
// emptied only after that check.
void write_page(html_report_state* html) {
  int error = html->records.write_error;
  page_writer out{html->fd, {}, 0};
  // Truncating does not move the file offset; without the seek the page would start after a run of
  // zero bytes as long as the placeholder.
  if (error == 0 && (ftruncate(html->fd, 0) != 0 || lseek(html->fd, 0, SEEK_SET) != 0))
    error = errno;
  if (error == 0) {
    put_page_head(&out);
    error = put_records_of_file(html->records.fd, &out);
  }
  if (error == 0) {
    put_page_tail(*html, &out);
    // What is left under a MiB reaches the file only here, and only then does out.error cover the
    // whole page.
    flush(&out);
    error = out.error;
  }
  html->written = error == 0;
  if (html->write_error == 0) html->write_error = error;
}

// `state` is the html_report_state given to make_html_report; the tell_ functions build a JSON
// report around the records inside it.
json_report_state* records_of(void* state) {
  return &static_cast<html_report_state*>(state)->records;
}

void tell_disk_measured(void* state, const disk_description& disk) {
  const report json = make_json_report(records_of(state));
  json.disk_measured(json.state, disk);
}

void tell_search_started(void* state, const search_plan& plan) {
  const report json = make_json_report(records_of(state));
  json.search_started(json.state, plan);
}

void tell_found(void* state, const find_record& find) {
  keep_sector(static_cast<html_report_state*>(state), find);
  const report json = make_json_report(records_of(state));
  json.found(json.state, find);
}

void tell_places_found(void* state, const places_found& places) {
  const report json = make_json_report(records_of(state));
  json.places_found(json.state, places);
}

void tell_search_ended(void* state, const search_end& end) {
  html_report_state* html = static_cast<html_report_state*>(state);
  const report json = make_json_report(&html->records);
  // Comes before write_page, so that what the JSON report writes for the end is in the spool when
  // the page copies it.
  json.search_ended(json.state, end);
  if (!html->written) write_page(html);
}

}  // namespace

html_report_state new_html_report(json_report_state records) {
  return html_report_state{-1, "", std::move(records), {}, {}, 0, false, 0};
}

int open_html_report(const std::string& given, const std::string& directory,
                     html_report_state* state) {
  std::string path = given;
  if (path.empty()) {
    console_puts("Error: /HTML: names no file\n");
    return 1;
  }
  if (path == "-") {
    console_puts("Error: /HTML: writes a file, not standard output: name the file (/REPORT:- "
                 "sends the JSON Lines there)\n");
    return 1;
  }
  int fd = -1;
  if (make_report_file(given, directory, "HTML report", &path, &fd) != 0) return 1;
  // Stored before the steps that can still fail, so that close_html_report can close the file
  // after an error too.
  state->fd = fd;
  state->path = path;
  // The size less one leaves out the closing null.
  int error = write_all(fd, kUnfinishedPage, sizeof kUnfinishedPage - 1);
  if (error != 0) {
    console_printf("Error: HTML report %s cannot be written: %s\n", path.c_str(),
                   std::strerror(error));
    return 1;
  }
  error = open_json_spool(&state->records);
  if (error != 0) {
    console_printf("Error: The records of HTML report %s cannot be held in a temporary file: %s\n",
                   path.c_str(), std::strerror(error));
    return 1;
  }
  return 0;
}

report make_html_report(html_report_state* state) {
  return report{state, tell_disk_measured, tell_search_started, tell_found, tell_places_found,
                tell_search_ended};
}

void close_html_report(html_report_state* state) {
  // Covers a report that was never opened and a second call, as both descriptors are set to -1
  // once closed.
  if (state->fd < 0) return;
  if (state->write_error != 0)
    console_printf("Warning: HTML report %s is not complete: %s\n", state->path.c_str(),
                   std::strerror(state->write_error));
  close(state->fd);
  state->fd = -1;
  if (state->records.fd >= 0) close(state->records.fd);
  state->records.fd = -1;
}

// Takes only the sectors and the left-out count from `state`; the records come from the argument,
// not from the state's spool.
std::string html_page(const std::string& records, const html_report_state& state) {
  page_writer out{-1, {}, 0};
  put_page_head(&out);
  put_records(records, &out);
  put_page_tail(state, &out);
  return out.text;
}
