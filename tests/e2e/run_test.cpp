// The command line and the run, through the real binary: exact standard
// error, exit status, and which tracks are read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Heads the expected standard error of usage output and of runs that get as far as the disk.
// Errors in the arguments themselves, such as an unknown option or a bad cylinder number, are
// expected without it, so each table row spells out whether the banner is there.
const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

// The program's name is a parameter because the usage starts with the name the binary was invoked
// by. The rest is compared byte for byte, tabs and line breaks included, so any change to the
// binary's usage has to be repeated here.
std::string usage_text(const std::string& program) {
  return program +
         " /STRING:string [/DISK:n /STARTCYL:n /ENDCYL:m /DUMP:filename]\n"
         "\twhere:\n\t\"string\" is the case insensitive string to search for\n"
         "\t/DISK:n is the physical disk number to search (default 1)\n"
         "\t/STARTCYL:n is the start cylinder for the search (default 0)\n"
         "\t/ENDCYL:m is the end cylinder for the search (default is last "
         "cylinder)\n"
         "\t/DUMP create files (one per sector) containing the data\n"
         "\t/MBRSIG search for 0x55AA MBR signatures\n"
         "\t/STRINGS:file searches for every keyword of file, one per line (UTF-8), in one pass\n"
         "\t/UTF16 also searches every keyword as UTF-16LE text, the way Windows saves it\n"
         "\t/ENCODINGS:list searches every keyword in each encoding of list, one pass:\n"
         "\t\tutf-8, utf-16le, utf-16be, windows-1252 (cp1252), windows-1250, windows-1251,\n"
         "\t\twindows-1253, iso-8859-1 (latin1), cp437, cp850\n"
         "\tWith /STRINGS:, /UTF16 or /ENCODINGS: every letter matches in any case, composed or\n"
         "\t\tdecomposed, by Unicode case folding (a German sharp s finds SS)\n"
         "\t/DUMP writes s0000001.sec, s0000002.sec, ... in the current directory; the text\n"
         "\t\tafter /DUMP is ignored\n"
         "\t/OUTDIR:dir puts the dump files in dir instead (made when missing), and a /REPORT:\n"
         "\t\tfile given by a relative path\n"
         "\t/LBA gives each find's sector as a logical block address too\n"
         "\t/FILES ties every find to its partition and file, and lists the files at the end\n"
         "\t/DECODE also searches the text inside gzip members and zip archives (documents\n"
         "\t\tof Office, OpenDocument, ...), PDF streams, bzip2 and xz streams and mail's\n"
         "\t\tMIME parts wherever they start, live, deleted or unallocated\n"
         "\t/LOGICAL also reads every file as its file system assembles it (fragments in\n"
         "\t\torder, NTFS compression undone, data inside MFT entries, named streams) and\n"
         "\t\ttells what only the files show\n"
         "\t/REPORT:file also writes every find to file as JSON Lines, for scripts\n"
         "\t/HTML:file also writes a report to open in a browser: tables of the keywords,\n"
         "\t\tfiles and finds, and a map of the disk (its partitions with /FILES)\n"
         "\t/DISKS lists the disks that can be searched, and searches none\n"
         "\t/HELP, /?, -h or --help shows this text\n"
         "\tDisks: PLATTERHUNT_DISKS=PATH[@CYLINDERS/HEADS/SECTORS]:... names block devices and\n"
         "\t\timage files (raw, split raw .001, E01, qcow2, VMDK, VHD, VHDX); without it the\n"
         "\t\tdisks are the machine's whole disks, disk 1 the first\n"
         "\tUnder sudo, root is given up as soon as the disk is open\n";
}

// Disk 1: 3 cylinders, 2 heads, 4 sectors; "mark" at the start of sector 1
// of every track.  Disk 2: 5 cylinders, 1 head, 2 sectors, blank.
class run_test : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with fresh images. The blank second disk lets a
  // test tell by the geometry and track size which disk was chosen.
  void SetUp() override {
    image_builder one(3, 2, 4);
    // One marker per track makes the reported finds a record of the tracks that were read: 3
    // cylinders of 2 heads give six possible finds. Sectors count from 1, cylinders and heads from
    // 0.
    for (std::uint32_t c = 0; c < 3; ++c)
      for (std::uint32_t h = 0; h < 2; ++h) one.put(c, h, 1, 0, "mark");
    one.save(dir.file("one.img"));
    image_builder(5, 1, 2).save(dir.file("two.img"));
    // Entries are joined by colons and numbered by position from 1. The stated geometry must agree
    // with the builders above, since disk_one() and disk_two() spell out the same numbers.
    disks = dir.file("one.img") + "@3/2/4:" + dir.file("two.img") + "@5/1/2";
  }

  // Runs the binary once against the two images of SetUp. The working directory is the temporary
  // one, so files written under relative names land there. Tests that need another disk list or
  // program name fill in a run_request themselves.
  run_result run(std::vector<std::string> args) {
    run_request request;
    request.args = std::move(args);
    request.disks = disks;
    request.cwd = dir.path();
    return run_platterhunt(request);
  }

  // The two lines expected once disk 1 has been opened: its geometry, then its path, kind and
  // size. The size is 3 * 2 * 4 sectors of 512 bytes, 12288 in all.
  std::string disk_one() const {
    return "Info: Disk 1: cylinders 3, heads 2, sectors/track 4\n" +
           disk_line(1, dir.file("one.img"), "raw image", 3 * 2 * 4 * 512);
  }
  // The same two lines for the second image, 5 * 1 * 2 * 512 = 5120 bytes. They appear in a
  // search's expected output where an argument selects disk 2.
  std::string disk_two() const {
    return "Info: Disk 2: cylinders 5, heads 1, sectors/track 2\n" +
           disk_line(2, dir.file("two.img"), "raw image", 5 * 1 * 2 * 512);
  }

  // Holds the images and serves as the working directory of run(), so dump files can be looked for
  // here.
  temp_dir dir;
  // The disk list handed to the binary, in the PATH@CYLINDERS/HEADS/SECTORS form; filled by SetUp,
  // and extended by the test of /DISKS.
  std::string disks;
};

// One run of the binary: the arguments, the whole of standard error and the exit status. The name
// only labels a failure. Shared by the option table and the cylinder range checks.
struct cli_case {
  const char* name;
  std::vector<std::string> args;
  std::string expected_err;  // "" + banner etc. spelled out in the table
  int status;
};

// Fixes how arguments are matched, which of two competing options wins and which error is
// reported. Status 1 covers usage, refused arguments and a search that found nothing alike, so the
// text of standard error is what tells these apart.
TEST_F(run_test, option_table) {
  // run() leaves the program name at its default, so the name expected in the usage is taken from
  // a default request as well.
  const std::string usage = kBanner + usage_text(program_name_seen(run_request{}));
  // What a search of disk 1 prints before its result when no cylinders are given. A track is 4
  // sectors of 512 bytes, hence 2048, and the last of 3 cylinders is number 2.
  const std::string one_read =
      disk_one() + "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> 2\n";
  // The older names match anywhere in an argument and are tried in a fixed order:
  // "/STRING:/DISK:2" selects disk 2 and sets no string, which is why it does not clash with
  // /MBRSIG. The length rows sit on both sides of the limit: "/STRING:" is 8 characters, so 247
  // more make 255 and are accepted, while 248 make 256 and are refused. "--string=" is 9
  // characters, so 247 more already make 256. For cylinders, 4294967296 is 2 to the 32nd, the
  // first value that no longer fits.
  const std::vector<cli_case> cases = {
      {"no arguments", {}, usage, 1},
      {"dump alone asks for no search", {"/DUMP"}, usage, 1},
      {"name anywhere in the argument", {"x/dump:file"}, usage, 1},
      {"the slash belongs to the name", {"-DUMP"}, "Error: Unknown option -DUMP\n", 1},
      {"unknown option shown in upper case", {"/Strin:é"}, "Error: Unknown option /STRIN:é\n", 1},
      {"empty argument", {""}, "Error: Unknown option \n", 1},
      {"mbrsig then string",
       {"/MBRSIG", "/STRING:x"},
       "Error: /MBRSIG incompatible with /STRING\n",
       1},
      {"string then mbrsig",
       {"/string:x", "/mbrsig"},
       "Error: /MBRSIG incompatible with /STRING\n",
       1},
      {"pattern keeps its case",
       {"/string:Hello"},
       kBanner + one_read + "Info: string \"Hello\" not found\n",
       1},
      {"string is tested before dump",
       {"/STRING:abc/DUMP"},
       kBanner + one_read + "Info: string \"abc/DUMP\" not found\n",
       1},
      {"last string wins",
       {"/STRING:abc", "/STRING:xyz"},
       kBanner + one_read + "Info: string \"xyz\" not found\n",
       1},
      {"disk is tested before string",
       {"/MBRSIG", "/STRING:/DISK:2"},
       kBanner + disk_two() +
           "Info: Reading tracks of 1024 bytes from disk 2, cylinder 0 --> 4\n"
           "Info: MBR signature not found\n",
       1},
      {"only the first character of the disk counts",
       {"/DISK:12", "/MBRSIG"},
       kBanner + one_read + "Info: MBR signature not found\n",
       1},
      {"last disk wins",
       {"/DISK:2", "/DISK:1", "/MBRSIG"},
       kBanner + one_read + "Info: MBR signature not found\n",
       1},
      {"disk letter is upper-cased and refused",
       {"/disk:a", "/MBRSIG"},
       kBanner + "Error: DosPhysicalDisk rc = 0x00000057\n"
                 "Error: \"A:\" does not name a disk: /DISK: takes a digit 1 to 9\n",
       1},
      {"empty disk designator",
       {"/DISK:", "/MBRSIG"},
       kBanner + "Error: DosPhysicalDisk rc = 0x00000057\n"
                 "Error: \"\" does not name a disk: /DISK: takes a digit 1 to 9\n",
       1},
      {"start cylinder without a number",
       {"/STARTCYL:x", "/MBRSIG"},
       "Error: Cylinder number expected in /STARTCYL:x\n",
       1},
      {"empty end cylinder",
       {"/MBRSIG", "/endcyl:"},
       "Error: Cylinder number expected in /endcyl:\n",
       1},
      {"end cylinder beyond 32 bits",
       {"/MBRSIG", "/ENDCYL:4294967296"},
       "Error: Cylinder number expected in /ENDCYL:4294967296\n",
       1},
      {"an earlier converted value stays",
       {"/STARTCYL:1", "/STARTCYL:x", "/MBRSIG"},
       kBanner + disk_one() +
           "Info: Reading tracks of 2048 bytes from disk 1, cylinder 1 --> 2\n"
           "Info: MBR signature not found\n",
       1},
      {"conversion stops at the first non-digit",
       {"/ENDCYL:+1abc", "/MBRSIG"},
       kBanner + disk_one() +
           "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> 1\n"
           "Info: MBR signature not found\n",
       1},
      {"argument of 256 characters",
       {"/STRING:" + std::string(248, 'q')},
       "Error: Argument longer than 255 characters: /STRING:" + std::string(248, 'q') + "\n",
       1},
      // Counted as typed, not as the shorter old name it stands for.
      {"long option of 256 characters",
       {"--string=" + std::string(247, 'q')},
       "Error: Argument longer than 255 characters: --string=" + std::string(247, 'q') + "\n",
       1},
      // A value owns its whole argument: /dump in the path is the path's.
      {"a list path holding an older name is a path",
       {"/STRINGS:/cases/dump/words.txt"},
       kBanner + "Error: Keyword list /cases/dump/words.txt cannot be read: No such file or "
                 "directory\n",
       1},
      {"newer names count only at the start", {"x/UTF16"}, "Error: Unknown option X/UTF16\n", 1},
      {"a newer switch takes no text after it", {"/UTF16x"}, "Error: Unknown option /UTF16X\n", 1},
      {"utf16 alone asks for no search", {"/utf16"}, usage, 1},
      {"mbrsig then a list",
       {"/MBRSIG", "/STRINGS:list.txt"},
       "Error: /MBRSIG incompatible with /STRINGS\n",
       1},
      {"a list then mbrsig",
       {"/strings:list.txt", "/MBRSIG"},
       "Error: /MBRSIG incompatible with /STRINGS\n",
       1},
      {"string is tested before the list name",
       {"/STRING:/STRINGS:x"},
       kBanner + one_read + "Info: string \"/STRINGS:x\" not found\n",
       1},
      {"a list that names no file",
       {"/STRINGS:"},
       kBanner + "Error: /STRINGS: names no keyword list file\n",
       1},
      {"a name without its colon says so",
       {"/string", "confidential"},
       "Error: Unknown option /STRING\n"
       "Error: /STRING takes its value after a colon, in the same argument: /STRING:VALUE\n",
       1},
      {"a disk number given with =",
       {"/disk=2"},
       "Error: Unknown option /DISK=2\n"
       "Error: /DISK takes its value after a colon, in the same argument: /DISK:VALUE\n",
       1},
      {"argument of 255 characters",
       {"/STRING:" + std::string(247, 'q')},
       kBanner + one_read + "Info: string \"" + std::string(247, 'q') + "\" not found\n",
       1},
  };
  for (const cli_case& c : cases) {
    // The checks below do not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    run_result result = run(c.args);
    // Compares the whole stream, so an extra, missing or reordered message fails the row as well
    // as a wrong one.
    EXPECT_EQ(result.err, c.expected_err);
    EXPECT_EQ(result.status, c.status);
    // Usage, errors and results all belong on standard error; standard output must stay empty in
    // every row.
    EXPECT_EQ(result.out, "");
  }
}

// Help, asked for, goes to standard output (for a pager), with the ways of
// naming disks and the long options after the usage.
TEST_F(run_test, help_goes_to_standard_output) {
  // Printed only when help is asked for. The usage shown for missing arguments ends before this
  // text, as the rows of option_table expect.
  const std::string more =
      "\tThe path of an image file or a device names the disk to search on its own:\n"
      "\t\tplatterhunt /STRING:word /cases/disk.img\n"
      "\t/REPORT:- writes the JSON Lines to standard output\n"
      "\tLong options: --string=TEXT, --strings=FILE, --disk=N, --start-cyl=N, --end-cyl=N,\n"
      "\t\t--dump, --mbrsig, --utf16, --encodings=LIST, --lba, --files, --decode, --logical,\n"
      "\t\t--report=FILE, --html=FILE, --outdir=DIR, --disks, --help, --version (a value\n"
      "\t\talso as the next argument: --string TEXT)\n"
      "\t-- ends the options: every argument after it is the disk\n";
  // Covers the short, long and slash forms, and "/Help" in mixed case. All four must give the same
  // text and status 0, unlike the usage shown for missing arguments, which has status 1.
  for (const char* help : {"--help", "-h", "/?", "/Help"}) {
    SCOPED_TRACE(help);
    run_request request;
    request.args = {help};
    request.disks = disks;
    const run_result result = run_platterhunt(request);
    EXPECT_EQ(result.out, kBanner + usage_text(program_name_seen(request)) + more);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// /DISKS takes precedence over the search and dump options given with it. Disks that cannot be
// opened are listed with their reason, and the status is still 0.
TEST_F(run_test, disks_lists_the_table_and_searches_nothing) {
  run_request request;
  request.args = {"/DISKS", "/STRING:mark", "/DUMP"};
  // Adds three entries that fail in different ways: a path that does not exist, an empty entry
  // between the two colons, and a directory. The empty entry keeps its place as disk 4, so the
  // directory becomes disk 5.
  request.disks = disks + ":" + dir.file("missing.img") + "::" + dir.path();
  request.cwd = dir.path();
  const run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err,
            kBanner + "Info: PLATTERHUNT_DISKS names 5 disks:\n" + "Info: Disk 1 is " +
                dir.file("one.img") +
                ": raw image, 12.0 KiB (12288 bytes), 512-byte sectors; cylinders 3, heads 2, "
                "sectors/track 4\n"
                "Info: Disk 2 is " +
                dir.file("two.img") +
                ": raw image, 5.0 KiB (5120 bytes), 512-byte sectors; cylinders 5, heads 1, "
                "sectors/track 2\n"
                "Info: Disk 3 cannot be opened (rc 0x00000002): " +
                dir.file("missing.img") +
                ": No such file or directory\n"
                "Info: Disk 4 cannot be opened (rc 0x0000000b): Disk 4 of PLATTERHUNT_DISKS is "
                "not PATH[@CYLINDERS/HEADS/SECTORS] (an empty entry, or a geometry that is not "
                "three numbers up to 65535)\n"
                "Info: Disk 5 cannot be opened (rc 0x0000000f): " +
                dir.path() + ": a directory, not a disk or a disk image\n");
  EXPECT_EQ(result.status, 0);
  // Disk 1 does contain "mark", so a search with /DUMP would have had something to write; the
  // missing file shows that none took place.
  EXPECT_FALSE(file_exists(dir.file("s0000001.sec")));
}

// With no arguments the binary prints its usage, which must carry the name set in the request and
// not a fixed one.
TEST_F(run_test, usage_names_the_program_as_invoked) {
  run_request request;
  request.program_name = "./bin/ph";
  run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err, kBanner + usage_text(program_name_seen(request)));
  EXPECT_EQ(result.status, 1);
}

// The range is checked against the geometry, so the disk's lines come before the error, unlike a
// number that cannot be converted, which is refused without even the banner.
TEST_F(run_test, cylinder_range_checks) {
  // Cylinders count from 0, so with 3 of them 2 is the last one accepted and 3, equal to the
  // count, is already too high. "-1" converts as a number and is refused later by the range check,
  // not by the parser.
  const std::vector<cli_case> cases = {
      {"last cylinder accepted",
       {"/STRING:mark", "/STARTCYL:2", "/ENDCYL:2"},
       kBanner + disk_one() +
           "Info: Reading tracks of 2048 bytes from disk 1, cylinder 2 --> 2\n"
           "Info: Found \"mark\" at c:h:s 2:0:1 1 time\n"
           "Info: Found \"mark\" at c:h:s 2:1:1 1 time\n",
       0},
      {"end equal to the cylinder count",
       {"/STRING:mark", "/ENDCYL:3"},
       kBanner + disk_one() + "Error: End cylinder is beyond last on disk\n",
       1},
      {"start above end",
       {"/STRING:mark", "/STARTCYL:2", "/ENDCYL:1"},
       kBanner + disk_one() + "Error: Start cylinder is higher than end cylinder\n",
       1},
      {"negative start",
       {"/STRING:mark", "/STARTCYL:-1"},
       kBanner + disk_one() + "Error: Start cylinder is below 0\n",
       1},
  };
  for (const cli_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_result result = run(c.args);
    EXPECT_EQ(result.err, c.expected_err);
    EXPECT_EQ(result.status, c.status);
  }
}

// The order is by cylinder, then by head within it, up to the last cylinder when no end is given.
// Starting at 1 leaves four of the six marked tracks. The images hold "mark" in lower case, so
// this also shows that case is ignored while the report repeats the keyword as typed.
TEST_F(run_test, reads_every_track_of_the_range_in_order) {
  run_result result = run({"/STRING:MARK", "/STARTCYL:1"});
  EXPECT_EQ(result.err, kBanner + disk_one() +
                            "Info: Reading tracks of 2048 bytes from disk 1, cylinder 1 --> 2\n"
                            "Info: Found \"MARK\" at c:h:s 1:0:1 1 time\n"
                            "Info: Found \"MARK\" at c:h:s 1:1:1 1 time\n"
                            "Info: Found \"MARK\" at c:h:s 2:0:1 1 time\n"
                            "Info: Found \"MARK\" at c:h:s 2:1:1 1 time\n");
  EXPECT_EQ(result.status, 0);
}

// One disk shape. The file's size is given apart from the geometry because a shape with zero
// cylinders or heads multiplies out to no sectors, while the file still has some.
struct geometry_case {
  const char* geometry;
  std::uint32_t image_sectors;
  std::string expected_tail;  // after the banner
  int status;
};

TEST_F(run_test, geometry_shapes) {
  // The size reported is the file's own and not the product of the geometry: "0/2/4" over 8
  // sectors is still shown as 4096 bytes.
  const auto shape_line = [this](std::uint64_t sectors) {
    return disk_line(1, dir.file("shape.img"), "raw image", sectors * 512);
  };
  // With no cylinders the last one lies below the default start of 0, which gives the
  // start-above-end error. With no heads the range is valid but holds no track, so the run
  // announces its range and finds nothing. 257 sectors is one more than a single track read can
  // take, and is refused before any reading is announced.
  const std::vector<geometry_case> cases = {
      {"1/1/63", 63,
       "Info: Disk 1: cylinders 1, heads 1, sectors/track 63\n" + shape_line(63) +
           "Info: Reading tracks of 32256 bytes from disk 1, cylinder 0 --> 0\n"
           "Info: MBR signature not found\n",
       1},
      {"1/1/128", 128,
       "Info: Disk 1: cylinders 1, heads 1, sectors/track 128\n" + shape_line(128) +
           "Info: Reading tracks of 65537 bytes from disk 1, cylinder 0 --> 0\n"
           "Info: MBR signature not found\n",
       1},
      {"0/2/4", 8,
       "Info: Disk 1: cylinders 0, heads 2, sectors/track 4\n" + shape_line(8) +
           "Error: Start cylinder is higher than end cylinder\n",
       1},
      {"4/0/4", 16,
       "Info: Disk 1: cylinders 4, heads 0, sectors/track 4\n" + shape_line(16) +
           "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> 3\n"
           "Info: MBR signature not found\n",
       1},
      {"1/1/257", 257,
       "Info: Disk 1: cylinders 1, heads 1, sectors/track 257\n" + shape_line(257) +
           "Error: 257 sectors per track do not fit a track read of at most 256 "
           "sectors\n",
       1},
  };
  for (const geometry_case& c : cases) {
    SCOPED_TRACE(c.geometry);
    // Each row overwrites the same file. It holds zeros only, so no 0x55AA signature can turn up
    // and the outcome depends on the shape alone.
    write_file(dir.file("shape.img"), std::vector<unsigned char>(c.image_sectors * 512u, 0));
    // Built by hand because run() would pass the disks of SetUp instead of this shape.
    run_request request;
    request.args = {"/MBRSIG"};
    request.disks = dir.file("shape.img") + "@" + c.geometry;
    run_result result = run_platterhunt(request);
    EXPECT_EQ(result.err, kBanner + c.expected_tail);
    EXPECT_EQ(result.status, c.status);
  }
}

// Finds made before the failure must still be reported, and the run must end at the failed track
// without trying the remaining ones.
TEST_F(run_test, read_failure_on_the_third_track_ends_the_run) {
  // Two tracks of data, while the stated geometry has six.
  std::vector<unsigned char> bytes = read_file(dir.file("one.img"));
  // Two tracks of 4 sectors, 4096 bytes: cylinder 0 with both its heads. The first read past the
  // end is therefore at 1:0:1.
  bytes.resize(2 * 4 * 512);
  write_file(dir.file("short.img"), bytes);
  run_request request;
  request.args = {"/STRING:mark"};
  // Stating the geometry is what makes the run expect six tracks; without it the geometry would be
  // worked out from the shortened file.
  request.disks = dir.file("short.img") + "@3/2/4";
  run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 3, heads 2, sectors/track 4\n" +
                            disk_line(1, dir.file("short.img"), "raw image", 2 * 4 * 512) +
                            "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> 2\n"
                            "Info: Found \"mark\" at c:h:s 0:0:1 1 time\n"
                            "Info: Found \"mark\" at c:h:s 0:1:1 1 time\n"
                            "Error: 2Kb I/O at c:h:s 1:0:1 failed rc = 0x001b\n");
  // A failed read has a status of its own, apart from 0 for a search with finds and 1 for one
  // without, even though two finds were made here.
  EXPECT_EQ(result.status, 255);
}

// A derived geometry covers the whole device; the sector past the image's
// last whole one reads as zeros and nothing there can match.
TEST_F(run_test, derived_geometry_covers_an_image_of_odd_size) {
  // 100 whole sectors and 100 bytes of a further one, 51300 bytes. One cylinder of 16 heads and 63
  // sectors, 1008 sectors, is enough to cover them.
  std::vector<unsigned char> bytes(100 * 512 + 100, 0);
  const std::string tail = "tail-marker";
  // Puts the marker in the file's last 11 bytes, inside the partial sector. That is sector 100
  // counted from 0; 100 = 1 * 63 + 37, so with sectors counted from 1 it is expected at 0:1:38.
  std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
  write_file(dir.file("odd.img"), bytes);
  run_request request;
  request.args = {"/STRING:TAIL-MARKER"};
  // No geometry follows the path, which leaves the binary to derive one from the file's size.
  request.disks = dir.file("odd.img");
  run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 1, heads 16, sectors/track 63\n" +
                            disk_line(1, dir.file("odd.img"), "raw image", 100 * 512 + 100) +
                            "Info: Reading tracks of 32256 bytes from disk 1, cylinder 0 --> 0\n"
                            "Info: Found \"TAIL-MARKER\" at c:h:s 0:1:38 1 time\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(run_test, sparse_image_beyond_502_gigabytes_is_covered_to_its_last_sector) {
  // The suffix makes the whole product 64-bit; as plain ints it would overflow.
  const std::uint64_t size = 600ull * 1000 * 1000 * 1000;  // 600 GB
  const std::string path = dir.file("huge.img");
  // truncate needs an existing file. Extending an empty one sets its length without writing the
  // data, so on a file system with sparse files the image takes up almost no space.
  write_file(path, {});
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0)
    GTEST_SKIP() << "the file system refuses a sparse file of 600 GB";
  const std::string marker = "last-sector";
  {
    // Opened for update because a mode that creates the file anew would cut it back to zero
    // length.
    FILE* file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    // The marker ends on the image's very last byte, so it is found only if the derived geometry
    // reaches the last sector.
    fseeko(file, static_cast<off_t>(size - marker.size()), SEEK_SET);
    fwrite(marker.data(), 1, marker.size(), file);
    fclose(file);
  }
  // 1171875000 sectors: 65535 cylinders of 255 heads are too few, so the
  // heads grow to 284; cylinder 65497 holds the last sector.
  const std::uint64_t last_sector = size / 512 - 1;
  // Heads times sectors per track, 17892 sectors. Sector 1171874999 is then 65497 full cylinders
  // and 2675 sectors on, which is head 42 and, counting from 1, sector 30. With 283 heads, 65535
  // cylinders would still fall short of the image.
  const std::uint64_t per_cylinder = 284ull * 63;
  const std::uint64_t cylinder = last_sector / per_cylinder;
  const std::uint64_t head = last_sector % per_cylinder / 63;
  const std::uint64_t sector = last_sector % 63 + 1;
  run_request request;
  // Starting at the last cylinder keeps the test short: one cylinder is read instead of 600 GB.
  request.args = {"/STRING:last-sector", "/STARTCYL:" + std::to_string(cylinder)};
  request.disks = path;
  run_result result = run_platterhunt(request);
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 65498, heads 284, sectors/track 63\n" +
                            disk_line(1, path, "raw image", size) +
                            "Info: Reading tracks of 32256 bytes from disk 1, cylinder " +
                            std::to_string(cylinder) + " --> 65497\n" +
                            "Info: Found \"last-sector\" at c:h:s " + std::to_string(cylinder) +
                            ":" + std::to_string(head) + ":" + std::to_string(sector) +
                            " 1 time\n");
  EXPECT_EQ(result.status, 0);
}

// Checks that a device is opened, sized and described as a block device, which image files cannot
// show. It is skipped where no loop device can be had.
TEST_F(run_test, searches_a_real_block_device) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // 8 MiB with a marker in its last sector.
  image_builder image(1, 1, 16384);
  // Offset 500 plus 8 characters ends at 508, within the sector. Counted from 0 this is sector
  // 16383, which is 16 * 1008 + 4 * 63 + 3, so the derived geometry places it at 16:4:4.
  image.put(0, 0, 16384, 500, "loopmark");
  image.save(dir.file("loop.img"));
  std::string device;
  // --show prints the name of the device that was attached, and that output is the only way the
  // test learns it. An empty name is treated like a failed command.
  if (run_shell("losetup --find --show " + dir.file("loop.img") + " 2>/dev/null", &device) != 0 ||
      device.empty())
    GTEST_SKIP() << "the kernel refused to attach a loop device";
  // Strips the line break that ends the command's output; left in, it would become part of the
  // disk's path.
  device.erase(device.find_last_not_of('\n') + 1);
  run_request request;
  request.args = {"/STRING:LOOPMARK"};
  request.disks = device;
  run_result result = run_platterhunt(request);
  // Detached before any check, since a failing ASSERT returns from the test at once and would
  // leave the device attached.
  run_shell("losetup -d " + device);
  struct stat info;
  ASSERT_EQ(stat(device.c_str(), &info), 0);
  // 16384 sectors: 16 heads of 63 sectors, 17 cylinders to cover them all.
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 17, heads 16, sectors/track 63\n" +
                            disk_line(1, device, "block device", 16384 * 512) +
                            "Info: Reading tracks of 32256 bytes from disk 1, cylinder 0 --> 16\n"
                            "Info: Found \"LOOPMARK\" at c:h:s 16:4:4 1 time\n");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
