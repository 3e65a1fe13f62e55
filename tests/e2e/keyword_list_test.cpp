// Keyword lists, UTF-16LE forms and every occurrence, through the real
// binary: the report must be what a plain scan of the whole disk finds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/keyword_oracle.h"
#include "support/test_support.h"

namespace {

// Plants keywords across the boundaries at which a reader may split a disk, runs the program, and
// compares its report with a separate search of the same bytes in memory. finds_of turns report
// lines into the oracle's own records, so that expect_finds can compare the two lists in order.
// The fixture's bytes are the one source of truth: raw image, loop device and qcow2 file all
// present them, and the range test cuts its oracle input from them. Further tests compare exact
// report text for summaries, refused lists and a list read from a pipe.
const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

constexpr std::uint32_t kHeads = 16;
constexpr std::uint32_t kSectors = 63;
constexpr std::uint32_t kCylinders = 60;
// 63 * 512 = 32256 bytes. 32 such tracks are 1032192 bytes, a little less than 1 MiB, so piece and
// chunk boundaries fall at different places and need their own plants.
constexpr std::size_t kTrackBytes = kSectors * 512;

std::string utf16(const std::string& text) { return oracle_utf16le(text); }

// The finds of a report, as the oracle writes them; keywords by their index
// in `keywords`.  Lines that are not finds are left out.
std::vector<oracle_find> finds_of(const std::string& report,
                                  const std::vector<std::string>& keywords,
                                  std::uint64_t first_sector) {
  static const std::regex line(
      "Info: Found \"(.*)\"( \\(UTF-16LE\\))? at c:h:s ([0-9]+):([0-9]+):([0-9]+) ([0-9]+) "
      "times?");
  std::vector<oracle_find> finds;
  std::size_t start = 0;
  // Only lines closed by a newline are looked at; an open last line is not taken as a find.
  for (std::size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch parts;
    // The match results point into this string, so it needs a name and must live as long as they
    // are used.
    const std::string text = report.substr(start, end - start);
    // The whole line has to match, which keeps out the summary lines that also quote a keyword and
    // say "times".
    if (!std::regex_match(text, parts, line)) continue;
    // The comparison minds case, so the report must spell a keyword just as it was first given:
    // "Memo", not "memo".
    std::uint32_t index = 0;
    while (index < keywords.size() && keywords[index] != parts[1].str()) ++index;
    EXPECT_LT(index, keywords.size()) << "an unknown keyword: " << text;
    // Sectors count from 1 in c:h:s and from 0 here: 2:0:1 is (2 * 16 + 0) * 63 + 1 - 1 = 2016,
    // which becomes sector 0 of a range that starts at cylinder 2.
    const std::uint64_t lba = (std::stoull(parts[3]) * kHeads + std::stoull(parts[4])) * kSectors +
                              std::stoull(parts[5]) - 1;
    finds.push_back(oracle_find{lba - first_sector, index, parts[2].matched ? 1 : 0,
                                static_cast<std::uint32_t>(std::stoul(parts[6]))});
  }
  return finds;
}

void expect_finds(const std::vector<oracle_find>& seen, const std::vector<oracle_find>& expected) {
  // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves this function
  // only, not the test that called it.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], expected[i])
        << "line " << i << ": " << describe(seen[i]) << ", oracle " << describe(expected[i]);
}

class keyword_list_test : public ::testing::Test {
 protected:
  void SetUp() override {
    image_builder image(kCylinders, kHeads, kSectors);
    image.fill_varied(7);
    bytes = std::move(image.bytes);
    const std::size_t size = bytes.size();
    const std::size_t mib = 1024 * 1024;
    // Every kind of boundary: sector, track, cylinder, a piece of 32
    // tracks, a read-ahead chunk of 1 MiB; the first and last bytes of the
    // disk; the end of the range /ENDCYL:30 ends.
    plant(0, "Invoice");
    // Three letters end sector 4 and the last one opens sector 5.
    plant(5 * 512 - 3, "memo");
    // One plant, several finds: "Invoices", "invoice", "voice" and "inv" all match here, on both
    // sides of the track seam or across it.
    plant(3 * kTrackBytes - 4, "INVOICES");
    plant(3 * kTrackBytes + 401, utf16("invoice"));  // odd offset
    plant(kHeads * kTrackBytes - 2, "vOiCe");
    // Five of the eight bytes come before the boundary, so the cut goes between the two bytes of
    // one UTF-16 unit.
    plant(32 * kTrackBytes - 5, utf16("Memo"));
    plant(mib - 3, "invoice");
    plant(2 * mib - 7, utf16("caf\xC3\xA9"));  // odd offset across a chunk
    plant(3 * mib - 1, "caf\xC3\xA9");
    plant(31 * kHeads * kTrackBytes - 3, "memo");  // across the end of cylinder 30
    // Overlapping finds count: "aba" starts at bytes 0, 2 and 4 of this text, three times in one
    // sector.
    plant(4 * mib, "abababa");
    plant(4 * mib + 5000, utf16("ababa"));
    plant(size - 4, "memo");
    // Has to come after the "memo" above, as it overwrites its last three letters: the disk ends
    // in "minv", which holds "inv" but no "memo".
    plant(size - 3, "inv");  // would run past the end of the disk
    image_path = dir.file("disk.img");
    write_file(image_path, bytes);
    list_path = dir.file("words.txt");
    // Duplicates in another case, prefixes and suffixes, CR LF, empty lines.
    write_text(list_path, "invoice\r\nvoice\n\nInvoices\nINVOICE\naba\ncaf\xC3\xA9\nmemo\ninv\r\n");
    // The order gives the index used in the finds. "INVOICE" and "memo" are missing because they
    // repeat earlier keywords in another case, and the first spelling stays.
    keywords = {"Memo", "invoice", "voice", "Invoices", "aba", "caf\xC3\xA9", "inv"};
  }

  void plant(std::size_t at, const std::string& text) {
    // Overwrites in place and does not grow the disk, so the text must end at or before its last
    // byte.
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(at));
  }

  static void write_text(const std::string& path, const std::string& text) {
    write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
  }

  run_result run(const std::string& disk, std::vector<std::string> args) {
    run_request request;
    request.args = std::move(args);
    request.disks = disk;
    request.cwd = work.path();
    return run_platterhunt(request);
  }

  // The whole disk searched for the list and the /STRING: text in both
  // forms, as the oracle finds it.
  void expect_whole_disk(const std::string& disk) {
    const run_result result = run(disk, {"/STRING:Memo", "/STRINGS:" + list_path, "/UTF16"});
    EXPECT_EQ(result.status, 0) << result.err;
    expect_finds(finds_of(result.err, keywords, 0), oracle_finds(bytes, keywords, true));
  }

  temp_dir dir;
  temp_dir work;
  std::vector<unsigned char> bytes;
  std::string image_path;
  std::string list_path;
  std::vector<std::string> keywords;  // as searched: the string, then the list, each once
};

TEST_F(keyword_list_test, every_occurrence_on_a_raw_image) { expect_whole_disk(image_path); }

TEST_F(keyword_list_test, every_occurrence_on_a_block_device_read_ahead_directly) {
  loop_device device(image_path, 512, true);
  // A machine that does not allow the loop device skips the test instead of failing it.
  if (!device.refused().empty()) GTEST_SKIP() << device.refused();
  expect_whole_disk(device.path());
}

TEST_F(keyword_list_test, every_occurrence_on_a_qcow2_image) {
  if (run_shell("command -v qemu-img >/dev/null") != 0)
    GTEST_SKIP() << "qemu-img (package qemu-utils) is needed";
  const std::string qcow = dir.file("disk.qcow2");
  // The conversion changes the container, not the disk inside, so the oracle can still search the
  // raw bytes.
  ASSERT_EQ(run_shell("qemu-img convert -O qcow2 '" + image_path + "' '" + qcow + "'"), 0);
  expect_whole_disk(qcow);
}

TEST_F(keyword_list_test, a_range_ends_the_search_and_every_line_has_its_dump_file) {
  // Cylinders 2 to 30: what starts before it is not in it; what starts in
  // it is, also when it runs on past its end.
  const std::uint64_t first = 2ull * kHeads * kSectors;
  const std::uint64_t end = 31ull * kHeads * kSectors;
  // The list comes before /STRING: here, yet "Memo" must still be the spelling reported and the
  // keyword counted first.
  const run_result result = run(image_path, {"/STRINGS:" + list_path, "/STRING:Memo", "/UTF16",
                                             "/STARTCYL:2", "/ENDCYL:30", "/DUMP"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Two sectors past the end are included so that the oracle sees the whole of a match that starts
  // in the last sector, such as the "memo" with three letters in cylinder 30 and one in 31.
  const std::vector<unsigned char> range(bytes.begin() + static_cast<long>(first * 512),
                                         bytes.begin() + static_cast<long>(end * 512 + 1024));
  std::vector<oracle_find> expected = oracle_finds(range, keywords, true);
  // Takes out what starts in those two extra sectors: 31248 - 2016 = 29232 is the first sector
  // outside the range.
  std::erase_if(expected, [&](const oracle_find& find) { return find.sector >= end - first; });
  const std::vector<oracle_find> seen = finds_of(result.err, keywords, first);
  expect_finds(seen, expected);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    char name[32];
    // Dump files are numbered by report line from 1, so the first find belongs to s0000001.sec.
    std::snprintf(name, sizeof name, "s%07zu.sec", i + 1);
    const std::vector<unsigned char> sector(
        bytes.begin() + static_cast<long>((first + seen[i].sector) * 512),
        bytes.begin() + static_cast<long>((first + seen[i].sector + 1) * 512));
    EXPECT_EQ(read_file(work.file(name)), sector) << name;
  }
  // No dump file beyond the last line. Six zeros and one digit make a name of seven digits only
  // while there are at most eight lines, which is what the plants in this range give.
  EXPECT_FALSE(
      file_exists(work.file("s" + std::string(6, '0') + std::to_string(seen.size() + 1) + ".sec")));
}

TEST_F(keyword_list_test, summary_per_keyword_and_not_found) {
  image_builder image(2, 1, 4);
  image.put(0, 0, 1, 10, "memo memo");
  image.put(0, 0, 2, 10, utf16("memo"));
  // Both forms in one sector give two report lines, but the summary counts the sector once: 2 + 1
  // + 1 + 1 = 5 times in 3 sectors.
  image.put(1, 0, 4, 100, "MEMO " + utf16("Memo"));
  image.save(dir.file("small.img"));
  const std::string disk = dir.file("small.img") + "@2/1/4";
  write_text(dir.file("two.txt"), "salary\nmemo\n");
  const std::string disk_lines = "Info: Disk 1: cylinders 2, heads 1, sectors/track 4\n" +
                             disk_line(1, dir.file("small.img"), "raw image", 4096) +
                             "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> 1\n";
  run_result result = run(disk, {"/STRINGS:" + dir.file("two.txt"), "/UTF16"});
  EXPECT_EQ(result.err,
            kBanner + "Info: 2 keywords in 2 encodings became 4 patterns\n" + disk_lines +
                "Info: Found \"memo\" at c:h:s 0:0:1 2 times\n"
                "Info: Found \"memo\" (UTF-16LE) at c:h:s 0:0:2 1 time\n"
                "Info: Found \"memo\" at c:h:s 1:0:4 1 time\n"
                "Info: Found \"memo\" (UTF-16LE) at c:h:s 1:0:4 1 time\n"
                "Info: \"memo\" found 5 times in 3 sectors (3 in UTF-8, 2 in UTF-16LE)\n"
                "Info: 1 of 2 keywords found\n");
  // One keyword found is enough for status 0, though "salary" is nowhere on the disk.
  EXPECT_EQ(result.status, 0);
  // Without /UTF16 only the plain forms count, 2 + 1 = 3 times in 2 sectors, and the summary no
  // longer splits the count by encoding.
  result = run(disk, {"/STRINGS:" + dir.file("two.txt")});
  EXPECT_EQ(result.err, kBanner + "Info: 2 keywords in 1 encoding became 2 patterns\n" +
                            disk_lines + "Info: Found \"memo\" at c:h:s 0:0:1 2 times\n"
                            "Info: Found \"memo\" at c:h:s 1:0:4 1 time\n"
                            "Info: \"memo\" found 3 times in 2 sectors\n"
                            "Info: 1 of 2 keywords found\n");
  write_text(dir.file("none.txt"), "salary\nbonus\n");
  result = run(disk, {"/STRINGS:" + dir.file("none.txt"), "/UTF16"});
  EXPECT_EQ(result.err, kBanner + "Info: 2 keywords in 2 encodings became 4 patterns\n" +
                            disk_lines +
                            "Info: no keyword found (2 searched, in UTF-8 and UTF-16LE)\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(keyword_list_test, a_bad_list_is_refused_before_the_disk_is_opened) {
  const std::string list = dir.file("list.txt");
  struct bad_list_case {
    const char* name;
    std::string text;  // written to list.txt; "" with `path` names another path
    std::string path;
    std::vector<std::string> more;
    std::string error;
  };
  const std::vector<bad_list_case> cases = {
      {"missing file",
       "",
       dir.file("missing.txt"),
       {},
       "Error: Keyword list " + dir.file("missing.txt") +
           " cannot be read: No such file or directory\n"},
      {"a directory",
       "",
       dir.path(),
       {},
       "Error: Keyword list " + dir.path() + " cannot be read: Is a directory\n"},
      {"empty", "\n\r\n", list, {}, "Error: Keyword list " + list + ": holds no keywords\n"},
      {"too long",
       "ok\n" + std::string(256, 'k') + "\n",
       list,
       {},
       "Error: Keyword list " + list + " line 2: keyword longer than 255 bytes\n"},
      {"not UTF-8 with /UTF16",
       "ok\n\ncaf\xE9\n",
       list,
       {"/UTF16"},
       "Error: Keyword list " + list + " line 3: not UTF-8 text, which /UTF16 needs\n"},
      {"saved as UTF-16",
       std::string("\xFF\xFEm\0", 4),
       list,
       {},
       "Error: Keyword list " + list + ": saved as UTF-16 text; save the list as UTF-8\n"},
      {"the string not UTF-8 with /UTF16",
       "ok\n",
       list,
       {"/UTF16", "/STRING:caf\xE9"},
       "Error: /STRING: not UTF-8 text, which /UTF16 needs\n"},
  };
  for (const bad_list_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without text name a path that must stay as it is, so nothing is written for them.
    if (!c.text.empty()) write_text(list, c.text);
    std::vector<std::string> args = {"/STRINGS:" + c.path};
    args.insert(args.end(), c.more.begin(), c.more.end());
    // The disk does not exist: a list read after the open would show its
    // error instead.
    const run_result result = run(dir.file("no-such-disk.img"), args);
    // The whole output is compared, so a disk line or a second error would fail the case as well.
    EXPECT_EQ(result.err, kBanner + c.error);
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(keyword_list_test, a_list_from_a_pipe) {
  const run_result result =
      run(image_path, {"/STRINGS:/dev/stdin"});  // stdin of the test runner: empty
  EXPECT_EQ(result.err, kBanner + "Error: Keyword list /dev/stdin: holds no keywords\n");
  std::string output;
  // 2>&1 comes before >/dev/null, so the report on stderr goes into the pipe and stdout is
  // dropped. The status checked is that of tail, not of the program. Two finds remain, at the end
  // of sector 4 and at the end of cylinder 30, as the UTF-16LE "Memo" does not count without
  // /UTF16.
  ASSERT_EQ(run_shell("cd '" + work.path() + "' && printf 'memo\\n' | PLATTERHUNT_DISKS='" +
                          image_path + "' '" + PLATTERHUNT_BINARY +
                          "' /STRINGS:/dev/stdin 2>&1 >/dev/null | tail -n 2",
                      &output),
            0);
  // The last "memo" of the disk lost its end to "inv".
  EXPECT_EQ(output, "Info: \"memo\" found 2 times in 2 sectors\nInfo: 1 of 1 keyword found\n");
}

}  // namespace
