// The stream scan of keywords against the plain oracle: every keyword,
// form and engine, the stream handed over in pieces of many sizes, finds
// planted on every kind of boundary, every occurrence where the oracle has
// it.
#include "search/stream_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/keyword_oracle.h"
#include "search/containers.h"
#include "search/keyword_search.h"
#include "search/keywords.h"
#include "search/signature_scan.h"
#include "support/keyword_scan.h"

namespace {

// A report that keeps what it is told.
struct captured {
  std::vector<oracle_find> finds;
  std::vector<std::uint32_t> ordinals;
  std::vector<sector_location> locations;
  std::vector<std::vector<unsigned char>> sectors;
  // The bytes around each sector, as the find hands them over, and how many
  // of them lie before it.
  std::vector<std::vector<unsigned char>> windows;
  std::vector<std::uint32_t> befores;
  // Each find's occurrences: where they start, stream offsets.
  std::vector<std::vector<std::uint64_t>> starts;
  std::uint64_t first_byte = 0;  // the stream's first byte on the disk
  const keyword_set* set = nullptr;
};

void keep_find(void* state, const find_record& find) {
  captured* seen = static_cast<captured*>(state);
  seen->finds.push_back(
      oracle_find{0, find.word->index, find.form == text_form::ascii ? 0 : 1, find.count});
  seen->ordinals.push_back(find.ordinal);
  seen->locations.push_back(find.where);
  const byte_window& bytes = find.bytes;
  seen->sectors.emplace_back(bytes.sector, bytes.sector + kSectorSize);
  seen->windows.emplace_back(bytes.sector - bytes.before, bytes.sector + kSectorSize + bytes.after);
  seen->befores.push_back(bytes.before);
  std::vector<std::uint64_t> starts;
  for (std::uint32_t i = 0; i < find.count; ++i) {
    const occurrence& at = find.occurrences[i];
    starts.push_back(at.start - seen->first_byte);
    // Every occurrence is the pattern's length, read off the disk.
    EXPECT_EQ(at.end - at.start, find.pattern_length);
    EXPECT_EQ(at.origin, nullptr);
  }
  seen->starts.push_back(starts);
}

find_sink capturing_sink(captured* seen) { return find_sink{seen, keep_find}; }

struct scan_setup {
  std::vector<std::string> keywords;
  bool utf16 = false;
  disk_geometry geometry{1000, 4, 7};
  std::uint64_t first_lba = 0;
};

// Runs the scan over `data` in pieces of whole tracks whose sizes come from
// `seed` (0: the whole stream at once), and fills in each find's sector.
captured run_scan(const scan_setup& setup, const std::vector<unsigned char>& data, bool own_engine,
                  unsigned seed, keyword_set* set) {
  *set = keyword_set{};
  for (const std::string& keyword : setup.keywords)
    EXPECT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size(),
                          setup.utf16, set),
              keyword_problem::none);
  finish_literal_keywords(setup.utf16, set);
  captured seen;
  seen.set = set;
  seen.first_byte = setup.first_lba * kSectorSize;
  std::string error;
  keyword_scan prepared;
  EXPECT_TRUE(prepare_keyword_scan(*set, own_engine, &prepared, &error)) << error;
  stream_scan* scan = prepared.scan;
  if (scan == nullptr) return seen;
  begin_stream_scan(scan, setup.geometry, setup.first_lba);
  const find_sink out = capturing_sink(&seen);
  match_tracker tracker{};
  const std::size_t track = setup.geometry.sectors_per_track * kSectorSize;
  std::mt19937 random(seed);
  for (std::size_t at = 0; at < data.size();) {
    std::size_t length = seed == 0 ? data.size() : track * (1 + random() % 40);
    length = std::min(length, data.size() - at);
    // The scan may not keep pointers into a piece: hand over a copy that
    // is wiped afterwards.
    std::vector<unsigned char> piece(data.begin() + static_cast<long>(at),
                                     data.begin() + static_cast<long>(at + length));
    EXPECT_TRUE(scan_stream_piece(scan, piece.data(), piece.size(), &tracker, &error)) << error;
    std::fill(piece.begin(), piece.end(), 0xEE);
    // Told as soon as they are complete (a run waits for whole cylinders).
    release_stream_finds(scan, UINT64_MAX, out);
    at += length;
  }
  EXPECT_TRUE(finish_stream_scan(scan, nullptr, 0, &tracker, &error)) << error;
  release_stream_finds(scan, UINT64_MAX, out);
  EXPECT_EQ(tracker.found, !seen.finds.empty());
  EXPECT_EQ(tracker.report_ordinal, seen.finds.size());
  const std::uint64_t per_cylinder =
      static_cast<std::uint64_t>(setup.geometry.heads) * setup.geometry.sectors_per_track;
  for (std::size_t i = 0; i < seen.finds.size(); ++i) {
    const sector_location& where = seen.locations[i];
    const std::uint64_t lba = where.cylinder * per_cylinder +
                              std::uint64_t{where.head} * setup.geometry.sectors_per_track +
                              where.sector_index;
    seen.finds[i].sector = lba - setup.first_lba;
  }
  return seen;
}

// Every find, its count, order, line number and sector bytes as the oracle
// has them.
void expect_oracle(const scan_setup& setup, const std::vector<unsigned char>& data, bool own_engine,
                   unsigned seed) {
  keyword_set set;
  const captured seen = run_scan(setup, data, own_engine, seed, &set);
  const std::vector<oracle_find> expected =
      oracle_finds(data, deduplicated(setup.keywords), setup.utf16);
  ASSERT_EQ(seen.finds.size(), expected.size());
  const std::vector<std::vector<std::uint64_t>> starts =
      oracle_starts(data, deduplicated(setup.keywords), setup.utf16);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(seen.starts[i], starts[i]) << "find " << i << ": " << describe(expected[i]);
    ASSERT_EQ(seen.finds[i], expected[i])
        << "find " << i << ": " << describe(seen.finds[i]) << ", oracle " << describe(expected[i]);
    ASSERT_EQ(seen.ordinals[i], i + 1);
    ASSERT_TRUE(std::equal(seen.sectors[i].begin(), seen.sectors[i].end(),
                           data.begin() + static_cast<long>(expected[i].sector * kSectorSize)));
    // The context: the bytes that are there, as far as the stream goes.
    const std::uint64_t first = expected[i].sector * kSectorSize;
    const std::uint64_t want_before = std::min<std::uint64_t>(kContextBytes, first);
    const std::uint64_t want_after =
        std::min<std::uint64_t>(data.size() - first - kSectorSize, 510 + kContextBytes);
    ASSERT_EQ(seen.befores[i], want_before) << "find " << i;
    ASSERT_GE(seen.windows[i].size(),
              want_before + kSectorSize + std::min<std::uint64_t>(want_after, kContextBytes));
    ASSERT_TRUE(std::equal(seen.windows[i].begin(), seen.windows[i].end(),
                           data.begin() + static_cast<long>(first - want_before)))
        << "find " << i;
  }
}

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed, const char* alphabet) {
  std::mt19937 random(seed);
  std::vector<unsigned char> data(size);
  const std::size_t letters = std::strlen(alphabet);
  for (unsigned char& byte : data)
    byte = letters == 0 ? static_cast<unsigned char>(random()) : alphabet[random() % letters];
  return data;
}

void plant(std::vector<unsigned char>* data, std::size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), data->begin() + static_cast<long>(at));
}

constexpr std::size_t kTrack = 7 * 512;

struct scan_case {
  const char* name;
  std::vector<std::string> keywords;
  bool utf16;
  const char* alphabet;  // of the filler; "" for any byte
  std::vector<std::pair<std::size_t, std::string>> planted;
};

const std::vector<scan_case>& scan_cases() {
  static const std::vector<scan_case> cases = {
      {"one keyword on every boundary",
       {"invoice"},
       false,
       "",
       {{0, "invoice"},                 // the first byte of the stream
        {510, "INVOICE"},               // across a sector boundary
        {kTrack - 3, "Invoice"},        // across a track boundary
        {3 * kTrack - 7, "invoice"},    // ends on a track's last byte
        {40 * kTrack - 1, "invoice"},   // across many piece sizes' ends
        {200 * kTrack - 7, "inVOICE"},  // ends on the stream's last byte
        {200 * kTrack - 700, "invoiceinvoice"},
        {700 * 512 - 3, "invoice"}}},  // where a piece of 200 tracks is halved
      {"prefixes, suffixes and overlaps",
       {"inv", "invoice", "voice", "invoices", "e", "aba"},
       false,
       "abc",
       {{100, "invoices"}, {kTrack - 1, "invoice"}, {5000, "ababababa"}, {9000, "INVOICES"}}},
      {"mixed case and bytes above 0x7F",
       {"\xC9t\xE9", "caf\xC3\xA9", "MiXeD"},
       false,
       "",
       {{1000, "\xC9T\xE9"},  // letters fold, 0xC9 and 0xE9 stand for themselves
        {2000, "\xE9t\xC9"},  // not a find
        {3000, "CAF\xC3\xA9"},
        {kTrack - 2, "mixed"}}},
      {"UTF-16LE at odd and even offsets",
       {"invoice", "caf\xC3\xA9", "\xF0\x9F\x93\x84 doc"},
       true,
       "",
       {{101, std::string("i\0n\0v\0o\0i\0c\0e\0", 14)},
        {2 * kTrack - 5, std::string("I\0N\0V\0O\0I\0C\0E\0", 14)},
        {4000, std::string("c\0a\0f\0\xE9\0", 8)},
        {6001, std::string("\x3D\xD8\xC4\xDC \0d\0o\0c\0", 12)},
        {8000, "invoice"}}},
      {"duplicates are searched once",
       {"Invoice", "INVOICE", "memo", "invoice", "Memo"},
       true,
       "",
       {{300, "invoice"}, {kTrack, "MEMO"}}},
      {"many keywords in one sector",
       {"a", "aa", "aaa", "aaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "b"},
       true,
       "ab",
       {{kTrack - 20, std::string(60, 'a')}, {700 * 512 - 30, std::string(60, 'a')}}},
      {"few finds in the last bytes of the stream, several keywords",
       {"&", "walrus", "seal", "b"},
       true,
       "x",
       {{200 * kTrack - 2, "&"},
        {200 * kTrack - 20, "Walrus"},
        {200 * kTrack - 50, std::string("s\0e\0a\0l\0", 8)},
        {40 * kTrack - 3, "b"}}},
      // U+0100 and U+4E00 are 00 01 and 00 4E in UTF-16LE: patterns that
      // begin with a NUL byte, which must not begin anywhere but at one.
      {"UTF-16LE that begins with a NUL byte",
       {"\xC4\x80z", "\xE4\xB8\x80\xE4\xBA\x8C", "memo"},
       true,
       "\x01N",
       {{500, std::string("\0\x01z\0", 4)},
        {kTrack - 1, std::string("\0\x4E\x8C\x4E", 4)},
        {9000, std::string("\x01z\0", 3)},  // without its first byte: not a find
        {12001, std::string("\x07\x4E\x8C\x4E", 4)},
        {200 * kTrack - 4, std::string("\0\x01z\0", 4)}}},
      {"the empty keyword with others", {"", "needle"}, true, "", {{kTrack - 3, "needle"}}},
  };
  return cases;
}

TEST(stream_scan, finds_what_the_oracle_finds_in_pieces_of_any_size) {
  for (const scan_case& c : scan_cases()) {
    std::vector<unsigned char> data = random_bytes(200 * kTrack, 11, c.alphabet);
    for (const auto& [at, text] : c.planted) plant(&data, at, text);
    scan_setup setup;
    setup.keywords = c.keywords;
    setup.utf16 = c.utf16;
    // Through Vectorscan always; through the own scan where there is one
    // pattern.
    for (const bool own : {false, true}) {
      for (const unsigned seed : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(std::string(c.name) + (own ? ", own scan" : ", Vectorscan") + ", seed " +
                     std::to_string(seed));
        expect_oracle(setup, data, own, seed);
      }
    }
  }
}

TEST(stream_scan, reports_locations_of_a_range_that_starts_inside_the_disk) {
  // The stream starts at cylinder 3 of a disk of 4 heads and 7 sectors: the
  // first sector of the stream is 3:0:1, and a track is 7 sectors.
  std::vector<unsigned char> data = random_bytes(50 * kTrack, 5, "");
  plant(&data, 0, "first");
  plant(&data, 4 * kTrack + 6 * 512 + 508, "seam");  // 4:0:7 into 4:1:1
  scan_setup setup;
  setup.keywords = {"first", "seam"};
  setup.first_lba = 3 * 4 * 7;
  keyword_set set;
  const captured seen = run_scan(setup, data, false, 1, &set);
  ASSERT_EQ(seen.locations.size(), 2u);
  EXPECT_EQ(seen.locations[0].cylinder, 3);
  EXPECT_EQ(seen.locations[0].head, 0);
  EXPECT_EQ(seen.locations[0].sector_index, 0u);
  EXPECT_EQ(seen.locations[1].cylinder, 4);
  EXPECT_EQ(seen.locations[1].head, 0);
  EXPECT_EQ(seen.locations[1].sector_index, 6u);
}

TEST(stream_scan, tallies_occurrences_and_sectors_per_keyword) {
  std::vector<unsigned char> data(20 * kTrack, 0);
  plant(&data, 10, "memo memo");
  plant(&data, 10 + 2 * 512, std::string("m\0e\0m\0o\0", 8));
  plant(&data, 10 + 3 * 512, std::string("MEMO m\0e\0m\0o\0", 14));
  scan_setup setup;
  setup.keywords = {"salary", "memo"};
  setup.utf16 = true;
  keyword_set set;
  for (const bool own : {false, true}) {
    set = keyword_set{};
    for (const std::string& keyword : setup.keywords)
      add_keyword(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size(), true,
                  &set);
    finish_literal_keywords(true, &set);
    std::string error;
    keyword_scan prepared;
    ASSERT_TRUE(prepare_keyword_scan(set, own, &prepared, &error)) << error;
    stream_scan* scan = prepared.scan;
    begin_stream_scan(scan, setup.geometry, 0);
    captured seen;
    match_tracker tracker{};
    const find_sink out = capturing_sink(&seen);
    ASSERT_TRUE(scan_stream_piece(scan, data.data(), data.size(), &tracker, &error));
    ASSERT_TRUE(finish_stream_scan(scan, nullptr, 0, &tracker, &error));
    release_stream_finds(scan, UINT64_MAX, out);
    const keyword_tally* tallies = stream_scan_tallies(scan);
    EXPECT_EQ(tallies[0].occurrences[0] + tallies[0].occurrences[1], 0u);
    EXPECT_EQ(tallies[1].occurrences[0], 3u);
    EXPECT_EQ(tallies[1].occurrences[1], 2u);
    EXPECT_EQ(tallies[1].sectors, 3u);  // sector 3 has both forms: counted once
  }
}

// With /DECODE the container signatures are looked for in the keywords'
// own pass: every place one starts is handed over (across the seams of
// pieces too), as a start of a container and not as a find of anything.
TEST(stream_scan, container_signatures_join_the_keyword_pass) {
  keyword_set set;
  const std::string word = "ledger";
  ASSERT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), false,
                        &set),
            keyword_problem::none);
  finish_literal_keywords(false, &set);
  const pattern_table patterns = keyword_patterns(set, true);
  matcher finder{};
  std::string error;
  ASSERT_TRUE(make_keyword_matcher(set, true, &finder, &error, true)) << error;
  const disk_geometry geometry{100, 2, 7};
  const std::size_t track = 7 * kSectorSize;
  std::vector<unsigned char> data(60 * track, 'x');
  // Signatures at the start of a sector, mid-sector, and over the end of
  // a track (a seam between pieces); the keyword once.
  const std::vector<std::uint64_t> gzip_at = {512, 3 * track - 1, 20 * track + 77};
  const std::vector<std::uint64_t> zip_at = {5 * track - 2, 9 * track + 4000, 59 * track + 100};
  for (std::uint64_t at : gzip_at) std::memcpy(&data[at], kGzipSignature, 3);
  for (std::uint64_t at : zip_at) std::memcpy(&data[at], kZipSignature, 4);
  std::memcpy(&data[30 * track + 9], word.data(), word.size());
  struct seen_starts {
    std::vector<std::uint64_t> containers;
    int keyword_finds = 0;
  } seen;
  const find_sink out{&seen, [](void* state, const find_record& find) {
                        seen_starts* s = static_cast<seen_starts*>(state);
                        if (find.kind == find_kind::keyword) s->keyword_finds += 1;
                        if (find.kind != find_kind::container_start) return;
                        for (std::uint32_t i = 0; i < find.count; ++i)
                          s->containers.push_back(find.occurrences[i].start);
                      }};
  for (unsigned seed : {1u, 2u, 3u}) {
    seen = seen_starts{};
    stream_scan* scan = prepare_stream_scan(patterns, finder, &error);
    ASSERT_NE(scan, nullptr) << error;
    begin_stream_scan(scan, geometry, 0);
    match_tracker tracker{};
    std::mt19937 random(seed);
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t length = std::min(track * (1 + random() % 3), data.size() - at);
      ASSERT_TRUE(scan_stream_piece(scan, data.data() + at, length, &tracker, &error)) << error;
      release_stream_finds(scan, UINT64_MAX, out);
      at += length;
    }
    ASSERT_TRUE(finish_stream_scan(scan, nullptr, 0, &tracker, &error)) << error;
    release_stream_finds(scan, UINT64_MAX, out);
    free_stream_scan(scan);
    std::vector<std::uint64_t> expected = gzip_at;
    expected.insert(expected.end(), zip_at.begin(), zip_at.end());
    std::sort(expected.begin(), expected.end());
    std::sort(seen.containers.begin(), seen.containers.end());
    EXPECT_EQ(seen.containers, expected) << "pieces from seed " << seed;
    EXPECT_EQ(seen.keyword_finds, 1);
    EXPECT_EQ(tracker.report_ordinal, 1u) << "only the keyword's find is a report line";
  }
  free_matcher(&finder);
}

}  // namespace

// Which matchers are light, so that no read-ahead worker is started for
// them (its hand-over costs more than a scan this cheap): the boot
// signature and one literal on the program's own scan; not a literal set,
// nor one keyword with the container signatures beside it, nor a folded one.
TEST(stream_scan, only_the_cheapest_scans_are_light) {
  struct light_case {
    const char* name;
    std::vector<std::string> words;
    bool utf16;
    bool containers;
    bool light;
  };
  const std::vector<light_case> cases = {
      {"one ASCII keyword", {"ledger"}, false, false, true},
      {"one keyword and its UTF-16LE form", {"ledger"}, true, false, false},
      {"two keywords", {"ledger", "walrus"}, false, false, false},
      {"one keyword with the container signatures", {"ledger"}, false, true, false},
  };
  for (const light_case& c : cases) {
    SCOPED_TRACE(c.name);
    keyword_set set;
    for (const std::string& word : c.words)
      ASSERT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(),
                            c.utf16, &set),
                keyword_problem::none);
    finish_literal_keywords(c.utf16, &set);
    matcher finder{};
    std::string error;
    ASSERT_TRUE(make_keyword_matcher(set, true, &finder, &error, c.containers)) << error;
    EXPECT_EQ(finder.light, c.light);
    free_matcher(&finder);
  }
  keyword_set folded;
  const std::string word = "ledger";
  ASSERT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), true,
                        &folded),
            keyword_problem::none);
  spelling_notes notes{};
  ASSERT_TRUE(finish_keyword_set(keyword_plan{true, form_bit(text_form::utf8)}, &folded, &notes));
  matcher spelled{};
  std::string error;
  ASSERT_TRUE(make_keyword_matcher(folded, true, &spelled, &error)) << error;
  EXPECT_FALSE(spelled.light);
  free_matcher(&spelled);
  matcher signature{};
  make_boot_signature_matcher(&signature);
  EXPECT_TRUE(signature.light);
}
