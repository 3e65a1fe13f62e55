// Faults a user meets, end to end through the binary: each row sets up a
// situation, runs the binary, and checks standard error, the exit status
// and what is on disk afterwards.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Runs the binary against a small image with known hits, under one kind of fault at a time, and
// compares standard error with text put together from shared pieces: the banner, the lines for the
// disk, the reading line and the hit lines. The fixture saves a fresh image for each test; a test
// then changes the file, the directories or the fixture's fields, and only after that calls run(),
// which reads those fields. The expected exit status tells how far the run got: 1 when it is
// refused before any track is read, 255 when a read fails during the search, 0 when only dump
// files could not be written.
const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

// Sorted because a directory iterator gives names in no stated order, and callers compare by
// position. Whatever lies in the directory counts, so a half-written file left behind shows up
// too.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 3 cylinders, 2 heads, 4 sectors; "hit" in five sectors over four tracks.
image_builder hit_image() {
  // 24 sectors of 512 bytes, 12288 in all, in six tracks of 2048 bytes. The sizes in the tests and
  // the "2Kb" in the I/O errors follow from these three numbers.
  image_builder image(3, 2, 4);
  image.fill_varied(1);
  image.put(0, 0, 2, 10, "hit");
  image.put(0, 1, 1, 10, "hit");
  // In upper case, yet kHitLines expects it reported as "hit": the search ignores case and prints
  // the word as it was asked for.
  image.put(0, 1, 4, 10, "HIT");
  image.put(1, 0, 3, 10, "hit");
  // In the last sector of the disk, so an image cut short at its end loses this hit first, while
  // the four before it are still reported.
  image.put(2, 1, 4, 10, "hit");
  return image;
}

// In disk order, which is also the order of the dump files: entry i belongs to the file numbered i
// + 1. Moving a hit in hit_image() means changing this list and the table of places in
// expect_dumps_until_full().
const std::vector<std::string> kHitLines = {
    "Info: Found \"hit\" at c:h:s 0:0:2 1 time\n", "Info: Found \"hit\" at c:h:s 0:1:1 1 time\n",
    "Info: Found \"hit\" at c:h:s 0:1:4 1 time\n", "Info: Found \"hit\" at c:h:s 1:0:3 1 time\n",
    "Info: Found \"hit\" at c:h:s 2:1:4 1 time\n",
};

// Holds the state that each test adjusts before its run. GoogleTest makes a new object for each
// test, so a changed file, mode or field does not reach the next one.
class fault_matrix : public ::testing::Test {
 protected:
  void SetUp() override {
    image.save(dir.file("disk.img"));
    // The geometry is stated, not worked out from the file's length, so a test that shortens the
    // image still has a disk of six tracks and the missing ones are met as read errors.
    disks = dir.file("disk.img") + "@3/2/4";
  }

  // Takes the fields as they are at the time of the call, so a test has to set disks, unprivileged
  // or file_size_limit first. Tests that need another current directory or an empty disk list
  // build their own request.
  run_result run(std::vector<std::string> args) {
    run_request request;
    request.args = std::move(args);
    request.disks = disks;
    request.cwd = work.path();
    request.unprivileged = unprivileged;
    request.file_size_limit = file_size_limit;
    return run_platterhunt(request);
  }

  // The banner and the lines that name and measure the disk, with `bytes`
  // in the image.
  std::string disk_lines(std::uint64_t bytes = 3 * 2 * 4 * 512) const {
    // `bytes` is the real length of the file and may be less than the geometry needs: the
    // cylinders, heads and sectors printed stay 3, 2 and 4.
    return kBanner + "Info: Disk 1: cylinders 3, heads 2, sectors/track 4\n" +
           disk_line(1, dir.file("disk.img"), "raw image", bytes);
  }
  std::string hit_header(std::uint64_t bytes = 3 * 2 * 4 * 512) const {
    return disk_lines(bytes) + "Info: Reading tracks of 2048 bytes from disk 1, cylinder 0 --> 2\n";
  }

  temp_dir dir;   // images
  // Kept apart from the images, so that what names_in() finds here was left by the run or put
  // there by the test itself.
  temp_dir work;  // the current directory of the run
  image_builder image = hit_image();
  std::string disks;
  bool unprivileged = false;
  unsigned long file_size_limit = 0;
};

TEST_F(fault_matrix, disk_table) {
  struct row {
    const char* name;
    std::string disks;
    std::vector<std::string> args;
    std::string expected_tail;
  };
  // The codes tell the cases apart: 2 for a missing file in a directory that exists, 3 when the
  // directory itself is missing, 0xb for an entry or table that cannot be parsed, 0xf for a disk
  // number past the table or a path that is no disk. In the empty entry row the leading ':' makes
  // disk 1 the empty one, and the image after it does not stand in for it.
  const std::vector<row> rows = {
      {"no entry for the disk number",
       dir.file("disk.img"),
       {"/DISK:3", "/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000f\n"
       "Error: There is no disk 3: PLATTERHUNT_DISKS names 1 disk\n"},
      {"path that does not exist",
       dir.file("missing.img"),
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x00000002\n"
       "Error: " +
           dir.file("missing.img") + ": No such file or directory\n"},
      {"directory in the path missing",
       dir.file("nowhere/disk.img"),
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x00000003\n"
       "Error: " +
           dir.file("nowhere/disk.img") + ": No such file or directory (the directory " +
           dir.file("nowhere") + " is missing)\n"},
      {"malformed geometry",
       dir.file("disk.img") + "@3/2",
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000b\n"
       "Error: Disk 1 of PLATTERHUNT_DISKS is not PATH[@CYLINDERS/HEADS/SECTORS] (an empty "
       "entry, or a geometry that is not three numbers up to 65535)\n"},
      {"empty entry",
       ":" + dir.file("disk.img"),
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000b\n"
       "Error: Disk 1 of PLATTERHUNT_DISKS is not PATH[@CYLINDERS/HEADS/SECTORS] (an empty "
       "entry, or a geometry that is not three numbers up to 65535)\n"},
      {"an empty table",
       "",
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000b\n"
       "Error: PLATTERHUNT_DISKS is empty: it names the disks to search, "
       "PATH[@CYLINDERS/HEADS/SECTORS] separated by ':'\n"},
      {"a directory is not a disk",
       dir.path(),
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000f\n"
       "Error: " +
           dir.path() + ": a directory, not a disk or a disk image\n"},
      {"a character device is not a disk",
       "/dev/zero",
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000f\n"
       "Error: /dev/zero: a character device, not a disk or a disk image\n"},
      {"a FIFO is not a disk, and opening it does not wait",
       dir.file("fifo"),
       {"/MBRSIG"},
       "Error: DosPhysicalDisk rc = 0x0000000f\n"
       "Error: " +
           dir.file("fifo") + ": a FIFO, not a disk or a disk image\n"},
  };
  // Made before any row runs. Nobody ever writes to it, so a plain blocking open for reading would
  // wait forever and the test would hang instead of failing.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    disks = r.disks;
    run_request request;
    request.args = r.args;
    request.disks = r.disks;
    request.disks_set = true;  // also when empty
    request.cwd = work.path();
    run_result result = run_platterhunt(request);
    EXPECT_EQ(result.err, kBanner + r.expected_tail);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(names_in(work.path()).empty());
  }
}

TEST_F(fault_matrix, disk_the_user_may_not_read) {
  chmod(dir.file("disk.img").c_str(), 0600);
  // Root reads a file whatever its mode, so as root the run is made as another user, whom 0600
  // shuts out. Any other user owns the image and is refused only when the owner's bits are cleared
  // as well.
  if (geteuid() == 0) {
    open_up_for_nobody(dir);
    open_up_for_nobody(work);
    unprivileged = true;
  } else {
    chmod(dir.file("disk.img").c_str(), 0);
  }
  run_result result = run({"/STRING:hit"});
  EXPECT_EQ(result.err,
            kBanner + "Error: DosPhysicalDisk rc = 0x00000005\nError: " + dir.file("disk.img") +
                ": Permission denied: run as root or with sudo, or give the user read "
                "access\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(fault_matrix, truncated_image_fails_at_the_first_missing_track) {
  // Three tracks of the six the geometry states: the fourth read fails.
  std::vector<unsigned char> bytes = image.bytes;
  // 6144 bytes hold tracks 0:0, 0:1 and 1:0 whole, and with them the first four hits. The read of
  // 1:1 fails, so the hit at 2:1:4 is never reached and gets neither a line nor a dump file.
  bytes.resize(3 * 4 * 512);
  write_file(dir.file("disk.img"), bytes);
  run_result result = run({"/STRING:hit", "/DUMP"});
  // The code is 0x1b for data that is not there, unlike the 0x1e that the failing disk tests
  // expect for an unreadable sector.
  EXPECT_EQ(result.err, hit_header(3 * 4 * 512) + kHitLines[0] + kHitLines[1] + kHitLines[2] +
                            kHitLines[3] + "Error: 2Kb I/O at c:h:s 1:1:1 failed rc = 0x001b\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(names_in(work.path()), (std::vector<std::string>{"s0000001.sec", "s0000002.sec",
                                                             "s0000003.sec", "s0000004.sec"}));
  EXPECT_EQ(read_file(work.file("s0000001.sec")), image.sector(0, 0, 2));
  EXPECT_EQ(read_file(work.file("s0000002.sec")), image.sector(0, 1, 1));
  EXPECT_EQ(read_file(work.file("s0000003.sec")), image.sector(0, 1, 4));
  EXPECT_EQ(read_file(work.file("s0000004.sec")), image.sector(1, 0, 3));
}

TEST_F(fault_matrix, image_length_not_a_multiple_of_the_sector) {
  // With a stated geometry, the track holding the partial sector is not all
  // there.
  std::vector<unsigned char> bytes = image.bytes;
  // Leaves 11988 bytes: 23 whole sectors and 212 bytes of the last. Track 2:1 starts at 10240 and
  // needs to run to 12288, so the whole track fails, and the hit in its cut sector is not
  // reported.
  bytes.resize(bytes.size() - 300);
  write_file(dir.file("disk.img"), bytes);
  run_result result = run({"/STRING:hit"});
  EXPECT_EQ(result.err, hit_header(3 * 2 * 4 * 512 - 300) + kHitLines[0] + kHitLines[1] +
                            kHitLines[2] + kHitLines[3] +
                            "Error: 2Kb I/O at c:h:s 2:1:1 failed rc = 0x001b\n");
  EXPECT_EQ(result.status, 255);
}

TEST_F(fault_matrix, empty_image) {
  write_file(dir.file("disk.img"), {});
  // Without a stated geometry the program works one out: 16 heads, 63 sectors and, for no bytes, 0
  // cylinders. The run then ends as refused with status 1, not as a read error.
  disks = dir.file("disk.img");
  run_result result = run({"/MBRSIG"});
  EXPECT_EQ(result.err, kBanner + "Info: Disk 1: cylinders 0, heads 16, sectors/track 63\n" +
                            disk_line(1, dir.file("disk.img"), "raw image", 0) +
                            "Error: Disk 1 is empty: " + dir.file("disk.img") +
                            " holds no sector to search\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(fault_matrix, directory_that_refuses_new_files) {
  open_up_for_nobody(dir);
  open_up_for_nobody(work);
  chmod(dir.file("disk.img").c_str(), 0644);
  // Everyone may still enter and list the directory, so the run can start in it; only making new
  // names is denied.
  chmod(work.path().c_str(), 0555);
  unprivileged = true;  // as root, permissions would not stop the writes
  // A user other than root owns the directory, and 0555 denies writing to the owner too, so no
  // change of user is needed.
  if (geteuid() != 0) unprivileged = false;
  run_result result = run({"/STRING:hit", "/DUMP"});
  // Refused before the first track, not one warning per find.
  EXPECT_EQ(result.err, disk_lines() +
                            "Error: Dump files cannot be written in the current "
                            "directory (" +
                            work.path() + "): Permission denied\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(names_in(work.path()).empty());
  // Nor in a directory /OUTDIR: names that cannot be made.
  result = run({"/STRING:hit", "/DUMP", "/OUTDIR:" + work.file("sub")});
  EXPECT_EQ(result.err, disk_lines() + "Error: Dump files cannot be put in " + work.file("sub") +
                            ": Permission denied\n");
  EXPECT_EQ(result.status, 1);
}

// Checks a run whose dump files stopped fitting after the first few: every
// report line is there, the files that were written are whole, and each
// one that was not has a warning and no file.
void expect_dumps_until_full(const run_result& result, const std::string& header,
                             const std::string& work_dir, const image_builder& image,
                             const std::string& reason) {
  // How many dumps fitted is read from the directory, not passed in: two on the small tmpfs, none
  // under the size limit. Those must be the first ones, so hits up to that count need a whole file
  // and each later hit needs a warning right after its line.
  const std::vector<std::string> names = names_in(work_dir);
  const std::size_t written = names.size();
  // Without this a limit that did nothing would pass as five good dumps. A failed ASSERT returns
  // from this helper only, so the caller still goes on to its own cleanup.
  ASSERT_LT(written, kHitLines.size()) << "the limit never took effect";
  const std::uint32_t where[][3] = {{0, 0, 2}, {0, 1, 1}, {0, 1, 4}, {1, 0, 3}, {2, 1, 4}};
  std::string expected = header;
  for (std::size_t i = 0; i < kHitLines.size(); ++i) {
    // One digit is enough for the five hits; a tenth would need the zeros worked out.
    const std::string name = "s000000" + std::to_string(i + 1) + ".sec";
    expected += kHitLines[i];
    if (i < written) {
      EXPECT_EQ(names[i], name);
      EXPECT_EQ(read_file(work_dir + "/" + name),
                image.sector(where[i][0], where[i][1], where[i][2]));
    } else {
      expected += "Warning: Dump file " + name + " not written: " + reason + "\n";
    }
  }
  EXPECT_EQ(result.err, expected);
  // A dump that cannot be written is a warning: the search goes on to the end and succeeds.
  EXPECT_EQ(result.status, 0);
}

TEST_F(fault_matrix, file_system_fills_up_while_dumping) {
  const std::string mount_point = work.file("small");
  mkdir(mount_point.c_str(), 0755);
  // Room for two pages of data: two dump files.
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs was refused (" << std::strerror(errno) << ")";
  // Built by hand because the run has to start inside the small file system, which run() would not
  // do. A dump of 512 bytes takes a whole page there, so with 4096-byte pages 8k is full after
  // two.
  run_request request;
  request.args = {"/STRING:hit", "/DUMP"};
  request.disks = disks;
  request.cwd = mount_point;
  run_result result = run_platterhunt(request);
  expect_dumps_until_full(result, hit_header(), mount_point, image, "No space left on device");
  // Has to come before the fixture's directories go: a directory cannot be removed while something
  // is mounted on it.
  umount(mount_point.c_str());
}

TEST_F(fault_matrix, file_size_limit_cuts_every_dump_short) {
  // Each write stops after 100 of its 512 bytes; no cut file may stay
  // behind, and the run must not be killed by the limit.
  file_size_limit = 100;
  // The kernel lets a write through up to the limit, then fails the next with EFBIG, "File too
  // large", and sends SIGXFSZ, which ends a process that does not handle or ignore it. Status 0
  // and five warnings show that the run outlived it.
  run_result result = run({"/STRING:hit", "/DUMP"});
  expect_dumps_until_full(result, hit_header(), work.path(), image, "File too large");
}

TEST_F(fault_matrix, symbolic_link_at_a_dump_name) {
  write_file(dir.file("precious"), {'o', 'l', 'd'});
  // Placed at the second name, so a check of the first name alone would miss it. Written through,
  // the link would replace the contents of `precious`, outside the current directory.
  ASSERT_EQ(symlink(dir.file("precious").c_str(), work.file("s0000002.sec").c_str()), 0);
  run_result result = run({"/STRING:hit", "/DUMP"});
  // A name of this run's is taken: refused before the first track.
  EXPECT_EQ(result.err, disk_lines() + "Error: The current directory (" + work.path() +
                            ") already holds dump files, of an earlier run or named like them: 1 "
                            "file, s0000002.sec; this run's would mix with them: move them away, "
                            "or name another directory with /OUTDIR:dir\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir.file("precious")), (std::vector<unsigned char>{'o', 'l', 'd'}));
  struct stat info;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat(work.file("s0000002.sec").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_FALSE(file_exists(work.file("s0000001.sec")));
}

TEST_F(fault_matrix, awkward_arguments) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
    int status;
  };
  const std::string usage_first_line =
      program_name_seen(run_request{}) +
      " /STRING:string [/DISK:n /STARTCYL:n /ENDCYL:m /DUMP:filename]\n";
  // The expected text shows the stage of each refusal: an option that cannot be parsed is reported
  // before the banner, while a cylinder that fits in 32 bits is compared with the disk only once
  // its lines are printed. -2147483649 is one below the smallest 32-bit number; 2147483647 is the
  // largest, so it parses and fails against last cylinder 2.
  const std::vector<row> rows = {
      {"only a slash", {"/"}, "Error: Unknown option /\n", 1},
      {"options glued together: /DISK: is found first",
       {"/STRING:a/DISK:2"},
       kBanner + usage_first_line,
       1},
      {"cylinder beyond 32 bits",
       {"/STRING:hit", "/STARTCYL:99999999999"},
       "Error: Cylinder number expected in /STARTCYL:99999999999\n",
       1},
      {"negative cylinder beyond 32 bits",
       {"/STRING:hit", "/ENDCYL:-2147483649"},
       "Error: Cylinder number expected in /ENDCYL:-2147483649\n",
       1},
      {"end cylinder far beyond the disk",
       {"/STRING:hit", "/ENDCYL:2147483647"},
       disk_lines() + "Error: End cylinder is beyond last on disk\n",
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_result result = run(r.args);
    // For the usage, the first line is enough: the rest is checked elsewhere.
    EXPECT_EQ(result.err.substr(0, r.expected.size()), r.expected);
    // Only the usage row holds this text. The other rows must match to the end, so anything
    // printed after the error fails them.
    if (r.expected.find("/STRING:string") == std::string::npos) {
      EXPECT_EQ(result.err, r.expected);
    }
    EXPECT_EQ(result.status, r.status);
  }
}

}  // namespace
