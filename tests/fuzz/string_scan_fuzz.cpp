// The string matcher against the plain window-by-window comparison on
// arbitrary tracks and patterns, on every vector path the processor has,
// and the whole string scan (keyword lists, both forms, both engines, the
// stream in pieces) against the plain oracle: any difference is a crash.
// The first byte gives the pattern length, the pattern follows, the rest is
// the track.  For the scan, the pattern is also a list: its lines are the
// keywords, and the low bits of the first track byte choose UTF-16LE, the
// engine and how the stream is cut into pieces.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "search/string_match.h"
#include "search/stream_scan.h"
#include "support/keyword_oracle.h"
#include "support/keyword_scan.h"

namespace {

struct kept_finds {
  std::vector<oracle_find> finds;
};

void keep(void* state, const find_record& find) {
  // One sector per track: the track's number is the sector's.
  static_cast<kept_finds*>(state)->finds.push_back(
      oracle_find{find.where.cylinder * 4ull + find.where.head, find.word->index,
                  find.form == text_form::ascii ? 0 : 1, find.count});
}

void check_list_scan(const unsigned char* list, std::size_t list_size, const unsigned char* track,
                     std::size_t track_size) {
  const std::size_t sectors = track_size / 512;
  if (sectors == 0 || sectors > 4 * 100) return;
  const unsigned choice = track[0];
  const bool utf16 = (choice & 1) != 0;
  const bool own = (choice & 2) != 0;
  keyword_set set;
  std::uint32_t line = 0;
  std::vector<std::uint32_t> trimmed;
  if (add_keyword_list(list, list_size, utf16, &set, &line, &trimmed) != keyword_problem::none)
    return;
  finish_literal_keywords(utf16, &set);
  std::string error;
  keyword_scan prepared;
  if (!prepare_keyword_scan(set, own, &prepared, &error)) std::abort();
  stream_scan* scan = prepared.scan;
  begin_stream_scan(scan, disk_geometry{100, 4, 1}, 0);
  kept_finds kept;
  const find_sink out{&kept, keep};
  match_tracker tracker{};
  // Pieces of 1 to 4 sectors, as the choice byte's upper bits say.
  std::size_t piece = 1 + ((choice >> 2) & 3);
  for (std::size_t at = 0; at < sectors;) {
    const std::size_t count = std::min(piece, sectors - at);
    if (!scan_stream_piece(scan, track + at * 512, count * 512, &tracker, &error)) std::abort();
    release_stream_finds(scan, UINT64_MAX, out);
    at += count;
    piece = piece % 4 + 1;
  }
  if (!finish_stream_scan(scan, nullptr, 0, &tracker, &error)) std::abort();
  release_stream_finds(scan, UINT64_MAX, out);
  const std::vector<unsigned char> data(track, track + sectors * 512);
  if (kept.finds != oracle_finds(data, set.texts, utf16)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t length = data[0];
  if (size < 1 + length) return 0;
  const unsigned char* pattern = data + 1;
  const unsigned char* track = pattern + length;
  const std::size_t track_size = size - 1 - length;

  std::vector<std::size_t> expected;
  for (std::size_t at = next_match_plain(pattern, length, track, track_size, 0); at != kNoMatch;
       at = next_match_plain(pattern, length, track, track_size, at + 1))
    expected.push_back(at);

  string_matcher matcher;
  prepare_string_matcher(pattern, length, &matcher);
  for (match_isa isa : {match_isa::avx2, match_isa::sse2, match_isa::scalar}) {
    if (!match_isa_available(isa)) continue;
    std::size_t index = 0;
    for (std::size_t at = next_match(matcher, track, track_size, 0, isa); at != kNoMatch;
         at = next_match(matcher, track, track_size, at + 1, isa)) {
      if (index >= expected.size() || expected[index] != at) std::abort();
      ++index;
    }
    if (index != expected.size()) std::abort();
  }
  check_list_scan(pattern, length, track, track_size);
  return 0;
}
