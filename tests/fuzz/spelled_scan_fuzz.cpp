// The scan of folded keywords (every spelling, in several encodings) on
// arbitrary lists and tracks: the stream cut into pieces of 1 to 4 sectors
// finds exactly what it finds in one piece, and every occurrence it reports
// is a whole spelling of its keyword in its form, from its first byte to
// its last; any difference is a crash.  The first byte gives the list's
// length, the list follows (one keyword a line), then a byte whose bits
// choose the encodings besides UTF-8, then the track.
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "search/spellings.h"
#include "search/stream_scan.h"
#include "support/keyword_scan.h"

namespace {

using seen_occurrence = std::tuple<std::uint32_t, int, std::uint64_t, std::uint64_t>;

void keep(void* state, const find_record& find) {
  auto* seen = static_cast<std::vector<seen_occurrence>*>(state);
  for (std::uint32_t i = 0; i < find.count; ++i)
    seen->emplace_back(find.word->index, static_cast<int>(find.form), find.occurrences[i].start,
                       find.occurrences[i].end);
}

std::vector<seen_occurrence> scan_in_pieces(const keyword_set& set, const unsigned char* track,
                                            std::size_t sectors, std::size_t first_piece) {
  std::string error;
  keyword_scan prepared;
  if (!prepare_keyword_scan(set, false, &prepared, &error)) std::abort();
  begin_stream_scan(prepared.scan, disk_geometry{100, 4, 1}, 0);
  std::vector<seen_occurrence> seen;
  const find_sink out{&seen, keep};
  match_tracker tracker{};
  std::size_t piece = first_piece;
  for (std::size_t at = 0; at < sectors;) {
    const std::size_t count = std::min(piece, sectors - at);
    if (!scan_stream_piece(prepared.scan, track + at * 512, count * 512, &tracker, &error))
      std::abort();
    release_stream_finds(prepared.scan, UINT64_MAX, out);
    at += count;
    piece = piece % 4 + 1;
  }
  if (!finish_stream_scan(prepared.scan, nullptr, 0, &tracker, &error)) std::abort();
  release_stream_finds(prepared.scan, UINT64_MAX, out);
  return seen;
}

const keyword_spelling* spelling_of(const keyword_set& set, std::uint32_t word, int form) {
  for (const search_pattern& pattern : set.patterns)
    if (pattern.keyword_index == word && static_cast<int>(pattern.form) == form &&
        is_spelled(pattern))
      return &pattern.spelling;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t list_size = data[0];
  if (size < 2 + list_size) return 0;
  const unsigned char* list = data + 1;
  const unsigned choice = data[1 + list_size];
  const unsigned char* track = data + 2 + list_size;
  const std::size_t sectors = (size - 2 - list_size) / 512;
  if (sectors == 0 || sectors > 16) return 0;

  keyword_set set;
  std::uint32_t line = 0;
  std::vector<std::uint32_t> trimmed;
  if (add_keyword_list(list, list_size, true, &set, &line, &trimmed) != keyword_problem::none)
    return 0;
  form_set forms = form_bit(text_form::utf8);
  const text_form others[] = {text_form::utf16le, text_form::utf16be, text_form::windows_1252,
                              text_form::windows_1251, text_form::cp437};
  for (int bit = 0; bit < 5; ++bit)
    if ((choice >> bit) & 1) forms |= form_bit(others[bit]);
  spelling_notes notes{};
  if (!finish_keyword_set(keyword_plan{true, forms}, &set, &notes)) return 0;

  const std::vector<seen_occurrence> whole = scan_in_pieces(set, track, sectors, 16);
  if (scan_in_pieces(set, track, sectors, 1 + (choice >> 5) % 4) != whole) std::abort();
  for (const auto& [word, form, start, end] : whole) {
    const keyword_spelling* spelling = spelling_of(set, word, form);
    if (spelling == nullptr || end <= start || end > sectors * 512) std::abort();
    std::size_t first = 0;
    if (!spelling_start(*spelling, track + start, end - start, &first) || first != 0)
      std::abort();
  }
  return 0;
}
