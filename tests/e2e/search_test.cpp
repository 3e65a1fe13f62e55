// String and signature searches and dump files, through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Searches small images with planted text through the real binary and checks the reported
// positions, the counts and the dump files. A test plants strings with image_builder, run() saves
// the image and starts the program on it, and header() supplies the expected output up to the
// first find. The image and the current directory of the run are kept in separate directories, so
// files_in_work() sees only what the runs themselves wrote. That directory lasts for a whole test,
// which lets a second run meet the dump files of the first.
const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

class search_test : public ::testing::Test {
 protected:
  // 2 cylinders, 2 heads, 4 sectors per track.
  std::string header(int end_cylinder = 1) const {
    // Fits only images of this one geometry, 8192 bytes in all. The end cylinder changes nothing
    // but the last line, so a run with /ENDCYL can use the same text.
    return kBanner + "Info: Disk 1: cylinders 2, heads 2, sectors/track 4\n" +
           disk_line(1, dir.file("disk.img"), "raw image", 2 * 2 * 4 * 512) +
           "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> " +
           std::to_string(end_cylinder) + "\n";
  }

  // Overwrites disk.img on each call, so a test can search a second image, while the files in the
  // work directory stay. The geometry is fixed here; a test with another one has to build its own
  // request.
  run_result run(const image_builder& image, std::vector<std::string> args) {
    image.save(dir.file("disk.img"));
    run_request request;
    request.args = std::move(args);
    request.disks = dir.file("disk.img") + "@2/2/4";
    request.cwd = work.path();
    return run_platterhunt(request);
  }

  // Lists the top level only; a subdirectory would appear as one name.
  std::vector<std::string> files_in_work() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(work.path()))
      names.push_back(item.path().filename().string());
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  temp_dir dir;   // the image
  temp_dir work;  // the current directory of the run
};

// Finds are grouped by sector: one line for each sector with a find, in disk order, with the
// number of matches that start there.
TEST_F(search_test, grouped_report_across_tracks) {
  image_builder image(2, 2, 4);
  image.put(0, 0, 1, 0, "needle");  // the first sector of the disk
  image.put(0, 0, 3, 10, "NEEDLE Needle nEEdle");
  image.put(0, 0, 4, 0, "needle");
  image.put(0, 1, 2, 200, "needle");
  image.put(1, 1, 4, 0, "needleneedle");
  // Starts in sector 2, runs into sector 3: reported at sector 2.
  image.put(1, 0, 2, 509, "needle");
  run_result result = run(image, {"/STRING:needle"});
  // Sector 0:0:3 holds the word three times in different cases and 1:1:4 twice without a gap. At
  // 1:0:2 only "nee" fits into the last 3 bytes and "dle" lies in the next sector, which gets no
  // line of its own.
  EXPECT_EQ(result.err, header() +
                            "Info: Found \"needle\" at c:h:s 0:0:1 1 time\n"
                            "Info: Found \"needle\" at c:h:s 0:0:3 3 times\n"
                            "Info: Found \"needle\" at c:h:s 0:0:4 1 time\n"
                            "Info: Found \"needle\" at c:h:s 0:1:2 1 time\n"
                            "Info: Found \"needle\" at c:h:s 1:0:2 1 time\n"
                            "Info: Found \"needle\" at c:h:s 1:1:4 2 times\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
}

// Rules of a plain /STRING search: ASCII letters match in either case, other bytes only
// themselves, and matches may overlap.
TEST_F(search_test, matching_rules) {
  struct rule_case {
    const char* name;
    std::string pattern;
    std::string planted;  // at the start of sector 0:1:3
    std::string expected_report;
    int status;
  };
  // 0xE9 and 0xC9 differ by 0x20, just like "a" and "A", so folding that flips this bit for all
  // bytes would wrongly match the second row. In the last row "aa" starts at offsets 0, 1 and 2 of
  // "aaaa", which makes 3 finds and not 2.
  const std::vector<rule_case> cases = {
      {"letters of either case", "abc", "ABC abc aBc",
       "Info: Found \"abc\" at c:h:s 0:1:3 3 times\n", 0},
      {"no folding above 0x7F", "\xE9t\xE9", "\xC9T\xC9", "Info: string \"\xE9t\xE9\" not found\n",
       1},
      {"high bytes match themselves", "\xE9t\xE9", "\xE9T\xE9",
       "Info: Found \"\xE9t\xE9\" at c:h:s 0:1:3 1 time\n", 0},
      {"overlapping occurrences", "aa", "aaaa", "Info: Found \"aa\" at c:h:s 0:1:3 3 times\n", 0},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each row, so text planted by an earlier row cannot add to the count.
    image_builder image(2, 2, 4);
    image.put(0, 1, 3, 0, c.planted);
    run_result result = run(image, {"/STRING:" + c.pattern});
    EXPECT_EQ(result.err, header() + c.expected_report);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST_F(search_test, occurrences_at_the_end_of_a_track_and_across_tracks_are_found) {
  image_builder image(2, 2, 4);
  // Ends on the very last byte of the track, so it is complete without the next one.
  image.put(0, 0, 4, 512 - 4, "tail");
  // Across the end of cylinder 0, and across two tracks of cylinder 1:
  // found, in the sector where each starts.
  image.put(0, 1, 4, 512 - 2, "ta");
  image.put(1, 0, 1, 0, "il");
  image.put(1, 0, 4, 512 - 1, "t");
  image.put(1, 1, 1, 0, "ail");
  // Would run past the last byte of the disk: not there.
  image.put(1, 1, 4, 512 - 3, "tai");
  run_result result = run(image, {"/STRING:TAIL"});
  EXPECT_EQ(result.err, header() +
                            "Info: Found \"TAIL\" at c:h:s 0:0:4 1 time\n"
                            "Info: Found \"TAIL\" at c:h:s 0:1:4 1 time\n"
                            "Info: Found \"TAIL\" at c:h:s 1:0:4 1 time\n");
  EXPECT_EQ(result.status, 0);
  // A range holds every occurrence that starts in it, also one that runs
  // on past its end; the next range holds none of those.
  result = run(image, {"/STRING:TAIL", "/ENDCYL:0"});
  // The find at 0:1:4 needs its last two bytes from cylinder 1, although the range ends with
  // cylinder 0. The one at 1:0:4 starts outside the range and is not reported.
  EXPECT_EQ(result.err, header(0) +
                            "Info: Found \"TAIL\" at c:h:s 0:0:4 1 time\n"
                            "Info: Found \"TAIL\" at c:h:s 0:1:4 1 time\n");
}

// With nothing to compare, every byte position counts as a match, hence 512 for each sector. The
// last sector has the same count, so the position after the final byte is not a match.
TEST_F(search_test, empty_pattern_gives_every_sector_a_line) {
  image_builder image(1, 1, 2);
  image.save(dir.file("small.img"));
  run_request request;
  request.args = {"/STRING:"};
  request.disks = dir.file("small.img") + "@1/1/2";
  run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 1, heads 1, sectors/track 2\n" +
                            disk_line(1, dir.file("small.img"), "raw image", 1024) +
                            "Info: Reading tracks of 1024 bytes from disk 1, cylinder 0 --> 0\n"
                            "Info: Found \"\" at c:h:s 0:0:1 512 times\n"
                            "Info: Found \"\" at c:h:s 0:0:2 512 times\n");
  EXPECT_EQ(result.status, 0);
}

// The signature counts only as 0x55 then 0xAA in bytes 510 and 511 of a sector. Each report line
// stands for one sector and carries no count.
TEST_F(search_test, signature_scan_looks_at_the_end_of_each_sector_only) {
  image_builder image(2, 2, 4);
  image.put(0, 0, 1, 510, "\x55\xAA");
  image.put(0, 0, 2, 510, "\xAA\x55");  // reversed
  image.put(0, 0, 3, 100, "\x55\xAA");  // not at the end
  image.put(1, 1, 4, 510, "\x55\xAA");
  run_result result = run(image, {"/MBRSIG", "/DUMP"});
  EXPECT_EQ(result.err, header() +
                            "Info: Found 0x55aa at c:h:s 0:0:1\n"
                            "Info: Found 0x55aa at c:h:s 1:1:4\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(files_in_work().empty()) << "/DUMP writes nothing with /MBRSIG";
}

// Image for the dump test. The fill has to come before the strings, or it would overwrite them.
// The last string starts at 505 and its 7 characters end exactly with the sector and the disk.
image_builder dump_image() {
  image_builder image(2, 2, 4);
  image.fill_varied(131);
  image.put(0, 0, 2, 0, "find me, FIND ME, Find Me, fInD mE, find me");
  image.put(0, 1, 1, 300, "Find me");
  image.put(1, 1, 4, 505, "find me");
  return image;
}

// One line for each sector with finds, and therefore one dump file for each line: the five matches
// in 0:0:2 share a single file.
const std::string kDumpLines =
    "Info: Found \"find me\" at c:h:s 0:0:2 5 times\n"
    "Info: Found \"find me\" at c:h:s 0:1:1 1 time\n"
    "Info: Found \"find me\" at c:h:s 1:1:4 1 time\n";

// Follows the dump files over three runs: written, then protected from a second run, then written
// to a directory of their own. The number in a file name follows the order of the report lines.
TEST_F(search_test, dump_files_hold_the_sectors_of_the_report_lines) {
  const image_builder image = dump_image();
  // The text after /DUMP must not change the file names.
  run_result result = run(image, {"/STRING:find me", "/DUMP:ignored"});
  EXPECT_EQ(result.err, header() + kDumpLines);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(files_in_work(),
            (std::vector<std::string>{"s0000001.sec", "s0000002.sec", "s0000003.sec"}));
  EXPECT_EQ(read_file(work.file("s0000001.sec")), image.sector(0, 0, 2));
  EXPECT_EQ(read_file(work.file("s0000002.sec")), image.sector(0, 1, 1));
  EXPECT_EQ(read_file(work.file("s0000003.sec")), image.sector(1, 1, 4));
  struct stat info;
  ASSERT_EQ(stat(work.file("s0000001.sec").c_str(), &info), 0);
  // Only the owner may read or write a dump file, as it holds raw disk contents. The mask removes
  // the file type bits from the mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second run in the same directory would mix its files with the first
  // run's: refused before the first track, nothing changed.
  image_builder other(2, 2, 4);
  other.put(1, 0, 3, 0, "find me");
  result = run(other, {"/STRING:find me", "/DUMP"});
  // Spelled out instead of using header(), because the run stops before the line that announces
  // the reading.
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 2, heads 2, sectors/track 4\n" +
                            disk_line(1, dir.file("disk.img"), "raw image", 2 * 2 * 4 * 512) +
                            "Error: The current directory (" + work.path() +
                            ") already holds dump files, of an earlier run or named like them: 3 "
                            "files, s0000001.sec to s0000003.sec; this run's would mix with them: "
                            "move them away, or name another directory with /OUTDIR:dir\n");
  EXPECT_EQ(result.status, 1);
  // Still the sector of the first image, although disk.img has been replaced by the second one.
  EXPECT_EQ(read_file(work.file("s0000001.sec")), image.sector(0, 0, 2));
  // In a directory of its own, made for it, it numbers from 1 again.
  result = run(other, {"/STRING:find me", "/DUMP", "/OUTDIR:" + work.file("second")});
  EXPECT_EQ(result.err, header() + "Info: Found \"find me\" at c:h:s 1:0:3 1 time\n");
  EXPECT_EQ(read_file(work.file("second/s0000001.sec")), other.sector(1, 0, 3));
  ASSERT_EQ(stat(work.file("second").c_str(), &info), 0);
  // The directory made by the program is likewise open to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// An image partitioned and formatted by the system's own tools; the scan
// must report exactly the sectors that end in 0x55 0xAA.
TEST_F(search_test, signature_scan_of_a_partitioned_and_formatted_image) {
  // Without the tools the test is skipped, since nothing else here can create the image.
  if (run_shell("command -v sfdisk && command -v mkfs.fat >/dev/null") != 0)
    GTEST_SKIP() << "sfdisk and mkfs.fat (packages fdisk, dosfstools) are needed";
  const std::string img = dir.file("parted.img");
  // The mkfs.fat offsets are in sectors and equal the partition starts. The first partition ends
  // at 2048 + 40960 = 43008, where the second begins, and the 20480 blocks of 1 KiB given for it
  // are those 40960 sectors.
  const std::string script =
      "set -e; truncate -s 64M " + img +
      "; printf 'label: dos\\nstart=2048, size=40960, type=c\\nstart=43008, type=83\\n' | "
      "sfdisk -q " +
      img + "; mkfs.fat -F 32 -S 512 --offset 2048 " + img +
      " 20480 >/dev/null 2>&1"
      "; mkfs.fat -F 16 --offset 43008 " +
      img + " >/dev/null 2>&1";
  ASSERT_EQ(run_shell(script), 0) << script;
  // Read back after formatting, because the tools decide which sectors end in the signature; the
  // expected report is computed from these bytes.
  const std::vector<unsigned char> bytes = read_file(img);
  // 131072 sectors: 16 heads of 63 sectors, 131 cylinders.
  std::string expected = kBanner + "Info: Disk 1: cylinders 131, heads 16, sectors/track 63\n" +
                         disk_line(1, img, "raw image", 64 * 1024 * 1024) +
                         "Info: Reading tracks of 32256 bytes from disk 1, cylinder 0 --> 130\n";
  // Kept so that the known signature sectors can be checked below; otherwise an image without
  // signatures would be compared with an empty list.
  std::vector<std::size_t> signed_sectors;
  for (std::size_t lba = 0; lba * 512 < bytes.size(); ++lba) {
    if (bytes[lba * 512 + 510] != 0x55 || bytes[lba * 512 + 511] != 0xAA) continue;
    signed_sectors.push_back(lba);
    // Turns the sector number into cylinder, head and sector, of which only the sector counts from
    // 1. For 2048 that gives 2048 / 1008 = 2, 2048 / 63 % 16 = 0 and 2048 % 63 + 1 = 33, so
    // 2:0:33.
    expected += "Info: Found 0x55aa at c:h:s " + std::to_string(lba / (16 * 63)) + ":" +
                std::to_string(lba / 63 % 16) + ":" + std::to_string(lba % 63 + 1) + "\n";
  }
  // The partition table and both boot sectors are among them.
  for (std::size_t lba : {0, 2048, 43008})
    EXPECT_NE(std::find(signed_sectors.begin(), signed_sectors.end(), lba), signed_sectors.end())
        << lba;
  run_request request;
  request.args = {"/MBRSIG"};
  // No geometry is given, so the program derives it from the size, and the conversion above relies
  // on its 16 heads and 63 sectors.
  request.disks = img;
  run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
