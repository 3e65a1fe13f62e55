#include "search/container_search.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "search/decoded_scan.h"
#include "search/xml_text.h"

struct container_searcher {
  const pattern_table* patterns = nullptr;
  decode_limits limits{};
  decoded_scan* scan = nullptr;       // the decoded bytes
  decoded_scan* text_scan = nullptr;  // an XML member's text, as a reader sees it
  std::vector<unsigned char> header_bytes;
  std::string scan_error;
  // The container being decoded: whether it is XML (told by its name or
  // its first bytes), and its text as it is taken out.
  const std::string* member_name = nullptr;
  bool first_piece = true;
  bool is_xml = false;
  xml_text_state xml{};
  std::string text, text_flags;
};

namespace {

// Up to `length` bytes of the disk from `offset` into `out`: fewer where
// the disk ends or cannot be read.
std::size_t read_upto(const byte_source& source, std::uint64_t offset, std::size_t length,
                      unsigned char* out) {
  std::size_t done = 0;
  while (done < length) {
    const unsigned char* data = nullptr;
    const std::size_t got = source.read(source.state, offset + done, length - done, &data);
    if (got == 0) break;
    std::memcpy(out + done, data, got);
    done += got;
  }
  return done;
}

bool scan_decoded(void* state, const unsigned char* bytes, std::size_t length) {
  container_searcher* searcher = static_cast<container_searcher*>(state);
  if (searcher->first_piece) {
    searcher->first_piece = false;
    searcher->is_xml = looks_like_xml(*searcher->member_name, bytes, length);
  }
  if (!scan_decoded_piece(searcher->scan, bytes, length, &searcher->scan_error)) return false;
  if (!searcher->is_xml) return true;
  searcher->text.clear();
  searcher->text_flags.clear();
  xml_text_piece(&searcher->xml, bytes, length, &searcher->text, &searcher->text_flags);
  return scan_text_piece(searcher->text_scan,
                         reinterpret_cast<const unsigned char*>(searcher->text.data()),
                         reinterpret_cast<const unsigned char*>(searcher->text_flags.data()),
                         searcher->text.size(), &searcher->scan_error);
}

// Both scans start the data of a container anew.
void begin_container_data(container_searcher* searcher) {
  begin_decoded_data(searcher->scan);
  begin_decoded_data(searcher->text_scan);
  searcher->first_piece = true;
  searcher->is_xml = false;
  searcher->xml = xml_text_state{};
}

sector_location location_of(const disk_geometry& geometry, std::uint64_t lba) {
  const std::uint64_t per_track = geometry.sectors_per_track;
  const std::uint64_t per_cylinder = per_track * geometry.heads;
  return sector_location{static_cast<std::uint16_t>(lba / per_cylinder),
                         static_cast<std::uint16_t>(lba % per_cylinder / per_track),
                         static_cast<std::uint32_t>(lba % per_track)};
}

const char* checksum_label(checksum_state state) {
  switch (state) {
    case checksum_state::verified: return "verified";
    case checksum_state::failed: return "failed";
    case checksum_state::not_checked: return "not checked";
  }
  return "";
}

void count_container(const decode_result& result, container_kind kind, decode_summary* summary) {
  const int k = static_cast<int>(kind);
  if (result.end == decode_end::not_decodable)
    summary->not_searchable[k] += 1;
  else if (result.end == decode_end::complete)
    summary->decoded[k] += 1;
  else
    summary->damaged[k] += 1;
  if (result.checksum == checksum_state::failed) summary->checksum_failed[k] += 1;
}

// Whether `match` is the same bytes as a kept occurrence of the same
// keyword in a form before its own (two code pages that write a text
// alike): those are told once, in the first form.
bool told_in_an_earlier_form(const pattern_table& table, const std::vector<decoded_match>& kept,
                             std::size_t index) {
  const decoded_match& match = kept[index];
  const std::uint32_t keyword = table.patterns[match.pattern].keyword_index;
  for (std::size_t i = 0; i < index; ++i) {
    const decoded_match& other = kept[i];
    if (other.pattern != match.pattern && other.start == match.start && other.end == match.end &&
        table.patterns[other.pattern].keyword_index == keyword)
      return true;
  }
  return false;
}

// The finds of what `scan` searched (the decoded bytes, or with `view`
// "text" an XML member's text), one per pattern with its kept occurrences,
// numbered as the run's next lines; `context_offsets` gets where each
// occurrence's context starts in out->context.
void make_finds(const container_searcher& searcher, const decoded_scan* scan, const char* view,
                std::uint64_t offset, const disk_geometry& geometry, match_tracker* tracker,
                container_finds* out, std::vector<std::size_t>* context_offsets) {
  const pattern_table& table = *searcher.patterns;
  const std::vector<decoded_match>& kept = decoded_matches(scan);
  const unsigned char* context = decoded_context_bytes(scan);
  const std::uint64_t lba = offset / kSectorSize;
  std::vector<std::uint32_t> find_patterns;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const decoded_match& match = kept[i];
    if (table.patterns[match.pattern].kind != find_kind::keyword) continue;
    if (table.forms_may_overlap && told_in_an_earlier_form(table, kept, i)) continue;
    if (find_patterns.empty() || find_patterns.back() != match.pattern) {
      find_patterns.push_back(match.pattern);
      const pattern_info& pattern = table.patterns[match.pattern];
      tracker->report_ordinal += 1;
      out->finds.push_back(find_record{find_kind::keyword, location_of(geometry, lba), lba,
                                       &table.words[pattern.keyword_index], pattern.form,
                                       pattern.bytes, pattern.length, 0, nullptr,
                                       tracker->report_ordinal,
                                       byte_window{nullptr, 0, 0}, 0, 0});
    }
    out->finds.back().count += 1;
    context_offsets->push_back(out->context.size());
    out->context.insert(out->context.end(), context + match.context_at,
                        context + match.context_at + match.context_length);
    out->occurrences.push_back(occurrence{match.start, match.end, nullptr});
    out->origins.push_back(decoded_origin{
        offset, container_kind_label(out->header.kind),
        nullptr, static_cast<std::uint32_t>(out->header.name.size()),
        decode_end_label(out->result.end), out->result.end == decode_end::complete,
        checksum_label(out->result.checksum), view, decoded_count(scan, match.pattern),
        match.context_start, nullptr, match.context_length});
  }
}

// Every vector of `out` is whole: the pointers into them can be set.
void point_finds(container_finds* out, const std::vector<std::size_t>& context_offsets) {
  std::size_t next = 0;
  for (find_record& find : out->finds) {
    find.occurrences = out->occurrences.data() + next;
    find.bytes.sector = out->sector;
    next += find.count;
  }
  for (std::size_t i = 0; i < out->occurrences.size(); ++i) {
    decoded_origin& origin = out->origins[i];
    origin.name = reinterpret_cast<const unsigned char*>(out->header.name.data());
    origin.context = out->context.data() + context_offsets[i];
    out->occurrences[i].origin = &origin;
  }
}

}  // namespace

container_searcher* new_container_searcher(const pattern_table& patterns, const matcher& finder,
                                           const decode_limits& limits, std::string* error) {
  container_searcher* searcher = new (std::nothrow) container_searcher;
  if (searcher == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  searcher->patterns = &patterns;
  searcher->limits = limits;
  searcher->header_bytes.resize(kPdfDictionaryReach + kContainerHeaderReach);
  searcher->scan = new_decoded_scan(finder, kKeptPerContainerPattern, error);
  if (searcher->scan != nullptr)
    searcher->text_scan = new_decoded_scan(finder, kKeptPerContainerPattern, error);
  if (searcher->text_scan == nullptr) {
    free_container_searcher(searcher);
    return nullptr;
  }
  return searcher;
}

bool search_container(container_searcher* searcher, const byte_source& source,
                      std::uint64_t offset, const disk_geometry& geometry,
                      match_tracker* tracker, decode_summary* summary, container_finds* out,
                      std::string* error) {
  // The header (a little first: most candidates are none; more while it
  // is cut short), and before it, for a PDF stream, as much as its
  // object's dictionary takes.
  unsigned char* const after = searcher->header_bytes.data() + kPdfDictionaryReach;
  container_header header{};
  header_verdict verdict = header_verdict::cut_short;
  std::size_t before = 0;
  for (std::size_t want = 512; verdict == header_verdict::cut_short; want *= 8) {
    want = std::min(want, kContainerHeaderReach);
    const std::size_t got = read_upto(source, offset, want, after);
    if (got == 0) return false;
    if (before == 0 && needs_bytes_before(after, got)) {
      before = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kPdfDictionaryReach));
      if (read_upto(source, offset - before, before, after - before) != before) return false;
    }
    verdict = parse_container_header(after, got, &header, before);
    if (got < want || want == kContainerHeaderReach) break;  // no more to read
  }
  if (verdict != header_verdict::container) return false;
  out->header = std::move(header);
  out->finds.clear();
  out->occurrences.clear();
  out->origins.clear();
  out->context.clear();
  std::memset(out->sector, 0, sizeof out->sector);
  read_upto(source, offset / kSectorSize * kSectorSize, kSectorSize, out->sector);
  searcher->member_name = &out->header.name;
  begin_container_data(searcher);
  searcher->scan_error.clear();
  out->result = decode_container(source, offset, out->header, searcher->limits,
                                 decoded_sink{searcher, scan_decoded});
  if (out->result.sound < out->result.decoded && searcher->scan_error.empty()) {
    // Only the container's own bytes are searched: decoded again, up to
    // where they end (a stream that did not end well, seldom).
    begin_container_data(searcher);
    decode_limits own = searcher->limits;
    own.max_decoded = out->result.sound;
    decode_container(source, offset, out->header, own, decoded_sink{searcher, scan_decoded});
  }
  if (!searcher->scan_error.empty()) {
    *error = searcher->scan_error;
    return false;
  }
  end_decoded_data(searcher->scan);
  end_decoded_data(searcher->text_scan);
  count_container(out->result, out->header.kind, summary);
  std::vector<std::size_t> context_offsets;
  make_finds(*searcher, searcher->scan, "", offset, geometry, tracker, out, &context_offsets);
  make_finds(*searcher, searcher->text_scan, "text", offset, geometry, tracker, out,
             &context_offsets);
  if (!out->finds.empty()) tracker->found = true;
  point_finds(out, context_offsets);
  return true;
}

void free_container_searcher(container_searcher* searcher) {
  if (searcher == nullptr) return;
  free_decoded_scan(searcher->scan);
  free_decoded_scan(searcher->text_scan);
  delete searcher;
}
