// /FILES, /LBA and /REPORT: through the real binary, on disks with real
// partition tables and file systems made by the system's own tools: every
// find tied to the right partition and file (live, deleted, slack,
// unallocated, outside any partition), on the raw disk and on the same disk
// as qcow2 and E01; damaged file systems and a walk that crashes or hangs
// still give the whole report; the JSON report read back with jq.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The lines of a report that say where finds live, and its warnings.
std::vector<std::string> place_lines(const std::string& err) {
  static const std::regex place("Info: [0-9]+ finds? (in|outside) .*|Warning: .*");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    if (std::regex_match(line, place)) lines.push_back(line);
  }
  return lines;
}

// Every offset of "walrus" in any case on the disk: the oracle.
std::vector<std::uint64_t> walrus_offsets(const std::string& path) {
  const std::vector<unsigned char> bytes = read_file(path);
  std::vector<std::uint64_t> offsets;
  const std::string word = "walrus";
  for (std::size_t at = 0; at + word.size() <= bytes.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && std::tolower(bytes[at + i]) == word[i]) ++i;
    if (i == word.size()) offsets.push_back(at);
  }
  return offsets;
}

class file_places_test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"sfdisk", "mkfs.ext4", "debugfs", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "ntfs-3g"})
      if (!have_tool(tool))
        GTEST_SKIP() << tool
                     << " is needed (packages fdisk, e2fsprogs, dosfstools, mtools, ntfs-3g)";
    std::string output;
    ASSERT_EQ(run_shell("bash " + std::string(PLATTERHUNT_SOURCE_DIR) +
                            "/tests/support/make-file-system-disks.sh " + dir.path() + " 2>&1",
                        &output),
              0)
        << output;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = output.substr(start, end - start);
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }

  run_result run(const std::string& disk, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> environment = {}) {
    run_request request;
    request.args = std::move(args);
    request.disks = disk;
    request.cwd = work.path();
    request.environment = std::move(environment);
    return run_platterhunt(request);
  }

  // Starts the program on the MBR disk, the walk-fault library making
  // `fault` happen in the children that parse it.
  running_program start_with_fault(std::vector<std::string> args, const std::string& fault) {
    run_request request;
    request.args = std::move(args);
    request.disks = dir.file("mbr.img");
    request.cwd = work.path();
    request.environment = {{"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
                           {"WALK_FAULT", fault},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return start_platterhunt(request);
  }

  std::vector<std::string> mbr_places() {
    return {
        "Info: 1 find in /A.TXT (partition 1, fat16, directory entry 3)",
        "Info: 1 find outside any partition",
        "Info: 1 find in deleted /home/ann/draft.txt (partition 5, ext4, inode " +
            facts["draft_inode"] + ")",
        "Info: 1 find in /home/ann/memo.txt (partition 5, ext4, inode " + facts["memo_inode"] + ")",
        "Info: 1 find in slack of /home/ann/memo.txt (partition 5, ext4, inode " +
            facts["memo_inode"] + ")",
        "Info: 1 find in unallocated space of partition 5 (ext4)"};
  }

  temp_dir dir;
  temp_dir work;
  std::map<std::string, std::string> facts;
};

TEST_F(file_places_test, every_find_names_its_partition_and_file) {
  run_result result = run(dir.file("mbr.img"), {"/STRING:walrus", "/FILES"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(place_lines(result.err), mbr_places()) << result.err;

  result = run(dir.file("gpt.img"), {"/STRING:walrus", "/FILES"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> gpt = {
      "Info: 1 find in /small.txt (partition 1, ntfs, MFT entry 64)",
      "Info: 1 find in /big.txt (partition 1, ntfs, MFT entry 65)",
      "Info: 1 find in /notes.txt (partition 2, ext4, inode " + facts["notes_inode"] + ")"};
  if (facts["ntfs_deleted"] == "yes")
    gpt.insert(gpt.begin() + 1,
               "Info: 1 find in deleted /gone.txt (partition 1, ntfs, MFT entry 66)");
  else
    gpt.insert(gpt.begin() + 1, "Info: 1 find in /gone.txt (partition 1, ntfs, MFT entry 66)");
  EXPECT_EQ(place_lines(result.err), gpt) << result.err;

  result = run(dir.file("whole.img"), {"/STRING:walrus", "/FILES"});
  EXPECT_EQ(place_lines(result.err),
            std::vector<std::string>{"Info: 1 find in /only.txt (the whole disk, ext4, inode " +
                                     facts["only_inode"] + ")"})
      << result.err;
}

TEST_F(file_places_test, the_same_disk_as_qcow2_and_e01_gives_the_same_places) {
  if (!have_tool("qemu-img") || !have_tool("ewfacquire"))
    GTEST_SKIP() << "qemu-img and ewfacquire (packages qemu-utils, ewf-tools) are needed";
  std::string output;
  ASSERT_EQ(run_shell("qemu-img convert -O qcow2 " + dir.file("mbr.img") + " " +
                          dir.file("mbr.qcow2") + " && ewfacquire -u -q -t " + dir.file("mbr") +
                          " -c deflate:fast -f encase6 " + dir.file("mbr.img") + " 2>&1",
                      &output),
            0)
      << output;
  for (const std::string& image : {dir.file("mbr.qcow2"), dir.file("mbr.E01")}) {
    SCOPED_TRACE(image);
    const run_result result = run(image, {"/STRING:walrus", "/FILES"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(place_lines(result.err), mbr_places()) << result.err;
  }
}

TEST_F(file_places_test, a_damaged_file_system_still_gives_the_whole_report) {
  const std::uint64_t ext = std::stoull(facts["mbr_ext_offset"]);
  const run_result sound = run(dir.file("mbr.img"), {"/STRING:walrus"});
  struct damage {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
  };
  for (const damage& d :
       {damage{"superblock zeroed", ext + 1024, 1024},
        damage{"inode table overwritten", ext + std::stoull(facts["ext_inode_table_block"]) * 4096,
               64 * 4096}}) {
    SCOPED_TRACE(d.name);
    std::vector<unsigned char> bytes = read_file(dir.file("mbr.img"));
    std::fill(bytes.begin() + static_cast<long>(d.offset),
              bytes.begin() + static_cast<long>(d.offset + d.length), 0xA5);
    write_file(dir.file("damaged.img"), bytes);
    const run_result result = run(dir.file("damaged.img"), {"/STRING:walrus", "/FILES"});
    EXPECT_EQ(result.status, 0);
    // Every find line, as on the sound disk.
    for (std::size_t at = 0, end; (end = sound.err.find('\n', at)) != std::string::npos;
         at = end + 1) {
      const std::string line = sound.err.substr(at, end - at + 1);
      if (line.rfind("Info: Found", 0) == 0) {
        EXPECT_NE(result.err.find(line), std::string::npos) << line;
      }
    }
    const std::vector<std::string> lines = place_lines(result.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Warning: ", 0), 0u) << result.err;
    // The FAT partition is not damaged.
    EXPECT_NE(result.err.find("Info: 1 find in /A.TXT (partition 1, fat16, directory entry 3)"),
              std::string::npos);
  }
}

TEST_F(file_places_test, a_walk_that_crashes_hangs_or_writes_without_end_leaves_the_finds) {
  const run_result sound = run(dir.file("mbr.img"), {"/STRING:walrus"});
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"crash", "signal 6"},
      {"hang", "no progress for 30 seconds"},
      {"flood", "it said more than a walk can have to say and was ended"},
      {"long-line", "it wrote a line longer than 65536 bytes and was ended"}};
  for (const auto& [fault, words] : faults) {
    SCOPED_TRACE(fault);
    const run_result result = run(dir.file("mbr.img"), {"/STRING:walrus", "/FILES"},
                                  {{"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
                                   {"WALK_FAULT", fault},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(result.status, 0);
    const std::size_t warning = result.err.find("Warning: The walk of the file systems failed: ");
    ASSERT_NE(warning, std::string::npos) << result.err;
    EXPECT_NE(result.err.find(words), std::string::npos) << result.err;
    // The report is the sound one, with the warning.
    std::string without = result.err;
    without.erase(warning, without.find('\n', warning) - warning + 1);
    EXPECT_EQ(without, sound.err);
  }
}

// /LOGICAL reads the files in a child of the same bounds: its faults end
// it, and the search's own finds stand, with a warning.
TEST_F(file_places_test, a_reading_of_the_files_that_crashes_hangs_or_floods_leaves_the_finds) {
  const run_result sound = run(dir.file("mbr.img"), {"/STRING:walrus"});
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"crash", "it was ended by signal 6"},
      {"hang", "it made no progress for 30 seconds and was ended"},
      {"flood", "it sent what is not a frame of its and was ended"}};
  for (const auto& [fault, words] : faults) {
    SCOPED_TRACE(fault);
    const run_result result = run(dir.file("mbr.img"), {"/STRING:walrus", "/LOGICAL"},
                                  {{"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
                                   {"WALK_FAULT", fault},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(result.status, 0);
    const std::size_t warning =
        result.err.find("Warning: Files: the reading of the files failed: ");
    ASSERT_NE(warning, std::string::npos) << result.err;
    EXPECT_NE(result.err.find(words, warning), std::string::npos) << result.err;
    // Every line of the sound report is there, in its order.
    std::size_t at = 0;
    for (std::size_t from = 0, end; (end = sound.err.find('\n', from)) != std::string::npos;
         from = end + 1) {
      const std::string line = sound.err.substr(from, end - from + 1);
      at = result.err.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << result.err;
    }
  }
}

// A stop while the files are read (here the reading hangs; with /FILES
// the walk that places the disk's finds runs beside it, in a thread that
// leaves the stop to the run): the run ends at once, by that signal, and
// its stop line says what is not told.
TEST_F(file_places_test, a_stop_while_the_files_are_read_ends_the_run_by_that_signal) {
  const run_result sound = run(dir.file("mbr.img"), {"/STRING:walrus"});
  const std::size_t last = sound.err.rfind("Info: Found ");
  ASSERT_NE(last, std::string::npos) << sound.err;
  const std::string last_find = sound.err.substr(last, sound.err.find('\n', last) - last);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/STRING:walrus", "/LOGICAL"},
        std::vector<std::string>{"/STRING:walrus", "/LOGICAL", "/FILES"}}) {
    SCOPED_TRACE(args.back());
    running_program program = start_with_fault(args, "hang");
    ASSERT_TRUE(wait_for_output(&program, last_find, 60)) << program.err;
    // The disk's bytes are searched; the reading of the files has begun.
    sleep(1);
    const auto stopped = std::chrono::steady_clock::now();
    kill(program.pid, SIGINT);
    int signal = 0;
    const run_result result = finish_platterhunt(&program, &signal);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
    EXPECT_EQ(signal, SIGINT) << result.err;
    EXPECT_NE(result.err.find("Info: Stopped by SIGINT after the last track was searched, while "
                              "the files were read: what only the files show is not told"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(file_places_test, the_walk_never_runs_as_root) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  open_up_for_nobody(work);
  chmod(dir.path().c_str(), 0755);
  chmod(dir.file("mbr.img").c_str(), 0644);
  const std::string identity = work.file("identity");
  struct variant {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sudo;
    const char* ids;  // user, group, number of supplementary groups
  };
  for (const variant& v : std::vector<variant>{
           // As root: nobody, with no groups at all.
           {"as root", {}, "65534 65534 0\n"},
           // Under sudo: the user who ran it, with that user's groups.
           {"under sudo", {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, "65534 65534 1\n"}}) {
    SCOPED_TRACE(v.name);
    // Made beforehand, for whoever the walk runs as to write.
    write_file(identity, {});
    chmod(identity.c_str(), 0666);
    std::vector<std::pair<std::string, std::string>> environment = {
        {"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
        {"WALK_FAULT", "identity"},
        {"WALK_IDENTITY", identity},
        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    environment.insert(environment.end(), v.sudo.begin(), v.sudo.end());
    const run_result result = run(dir.file("mbr.img"), {"/STRING:walrus", "/FILES"}, environment);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<unsigned char> ids = read_file(identity);
    EXPECT_EQ(std::string(ids.begin(), ids.end()), v.ids);
  }
}

// A file system that claims a file of many runs, all over the same
// cluster.  More runs than any stream is read with: the file is named as
// not read.  Just under that many, each run a join: read around its joins
// with a keyword of 250 letters, the windows reach past the next join, so
// the stream would be read whole, more bytes than the disk could hold twice
// over; the reading stops at its budget and says so.  Either way the run
// ends with the search's finds.
TEST_F(file_places_test, a_file_of_a_million_runs_over_one_cluster_is_not_read) {
  const std::string words = work.file("words.txt");
  const std::string list = std::string(250, 'q') + "\nwalrus\n";
  write_file(words, std::vector<unsigned char>(list.begin(), list.end()));
  struct claim {
    const char* runs;
    std::string keywords;
    std::vector<std::string> warnings;
  };
  for (const claim& c : std::vector<claim>{
           {"1000001",
            "/STRING:walrus",
            {"Warning: Not read as a file: /many-runs.txt (partition 1): its file system claims "
             "more than 1000000 runs for it; not read"}},
           {"999999",
            "/STRINGS:" + words,
            {"Warning: Not read as a file: the file systems claim more file data than ",
             "(runs over the same clusters again and again?): the rest of its files were not "
             "read"}}}) {
    SCOPED_TRACE(c.runs);
    const run_result result = run(dir.file("mbr.img"), {c.keywords, "/LOGICAL"},
                                  {{"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
                                   {"WALK_FAULT", "runs"},
                                   {"WALK_RUNS", c.runs},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& warning : c.warnings)
      EXPECT_NE(result.err.find(warning), std::string::npos) << warning << result.err;
    EXPECT_NE(result.err.find("Info: Files: "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("the reading of the files failed"), std::string::npos)
        << result.err;
  }
}

TEST_F(file_places_test, the_files_are_never_read_as_root) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  open_up_for_nobody(work);
  chmod(dir.path().c_str(), 0755);
  chmod(dir.file("mbr.img").c_str(), 0644);
  const std::string identity = work.file("identity");
  write_file(identity, {});
  chmod(identity.c_str(), 0666);
  const run_result result = run(dir.file("mbr.img"), {"/STRING:walrus", "/LOGICAL"},
                                {{"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
                                 {"WALK_FAULT", "identity"},
                                 {"WALK_IDENTITY", identity},
                                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<unsigned char> ids = read_file(identity);
  EXPECT_EQ(std::string(ids.begin(), ids.end()), "65534 65534 0\n");
}

// Past the end of a file system, inside its partition: not free space of
// the file system, which an examiner reads as deleted data.  The NTFS
// backup boot sector, in a partition's last sector, is named as such.
TEST_F(file_places_test, past_the_file_system_is_not_its_free_space) {
  const run_result signatures = run(dir.file("gpt.img"), {"/MBRSIG", "/FILES"});
  EXPECT_EQ(signatures.status, 0) << signatures.err;
  EXPECT_NE(signatures.err.find(
                "Info: 1 find in file system data of partition 1 (ntfs, backup boot sector)\n"),
            std::string::npos)
      << signatures.err;
  EXPECT_EQ(signatures.err.find("unallocated"), std::string::npos) << signatures.err;
  // An ext4 of 8 MiB in a partition of 16 MiB, a word at 12 MiB into it.
  std::string output;
  ASSERT_EQ(run_shell("cd " + dir.path() +
                          " && truncate -s 20M short.img && printf 'label: dos\\nstart=2048, "
                          "size=32768, type=83\\n' | sfdisk -q short.img && truncate -s 8M "
                          "short-fs.img && mkfs.ext4 -q -F -b 1024 short-fs.img && dd "
                          "if=short-fs.img of=short.img bs=512 seek=2048 conv=notrunc "
                          "status=none && printf 'walrus past the end' | dd of=short.img bs=1 "
                          "seek=$((2048 * 512 + 12 * 1024 * 1024)) conv=notrunc status=none 2>&1",
                      &output),
            0)
      << output;
  const run_result beyond = run(dir.file("short.img"), {"/STRING:walrus", "/FILES"});
  EXPECT_EQ(beyond.status, 0) << beyond.err;
  EXPECT_NE(beyond.err.find("Info: 1 find outside the file system, inside partition 1 (ext4)\n"),
            std::string::npos)
      << beyond.err;
}

// The walk dies with the program, also when it has given up root (a change
// of identity clears the request to be killed with the parent).
TEST_F(file_places_test, the_walk_dies_with_the_program) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, so that the walk changes its identity";
  running_program program = start_with_fault({"/STRING:walrus", "/FILES"}, "hang");
  std::vector<int> walks;
  for (int i = 0; i < 200 && walks.empty(); ++i) {
    walks = child_processes(program.pid, "platterhunt");
    if (walks.empty()) usleep(50000);
  }
  ASSERT_EQ(walks.size(), 1u) << "the walk did not start";
  kill(program.pid, SIGKILL);
  // (The program is not reaped yet: the walk's parent is gone all the same.)
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream status("/proc/" + std::to_string(walks[0]) + "/status");
    std::string line;
    gone = true;
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0) gone = line.find("Z") != std::string::npos;
    if (!gone) usleep(50000);
  }
  EXPECT_TRUE(gone) << "the walk " << walks[0] << " outlived the program";
  if (!gone) kill(walks[0], SIGKILL);
  finish_platterhunt(&program);
}

// The walk keeps the disk and its channel to the program, nothing else: not
// the report being written, not the dump directory, not the terminal.
TEST_F(file_places_test, the_walk_keeps_only_the_disk_and_its_channel) {
  open_up_for_nobody(work);
  const std::string listing = work.file("descriptors");
  write_file(listing, {});
  chmod(listing.c_str(), 0666);
  const std::string dumps = work.file("saved");
  const run_result result =
      run(dir.file("mbr.img"),
          {"/STRING:walrus", "/FILES", "/DUMP", "/OUTDIR:" + dumps, "/REPORT:report.jsonl"},
          {{"LD_PRELOAD", PLATTERHUNT_WALK_FAULTS},
           {"WALK_FAULT", "fds"},
           {"WALK_IDENTITY", listing},
           {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<unsigned char> bytes = read_file(listing);
  std::map<int, std::string> open_fds;
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(lines, line);)
    open_fds[std::stoi(line.substr(0, line.find(' ')))] = line.substr(line.find(' ') + 1);
  ASSERT_FALSE(open_fds.empty());
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(open_fds[fd], "/dev/null") << fd;
  int disks = 0, pipes = 0;
  for (const auto& [fd, target] : open_fds) {
    if (fd <= 2) continue;
    // (The descriptor list may also hold what the library opened itself.)
    if (target == dir.file("mbr.img")) ++disks;
    if (target.rfind("pipe:", 0) == 0) ++pipes;
    EXPECT_EQ(target.find("report.jsonl"), std::string::npos) << target;
    EXPECT_NE(target, dumps) << fd;
  }
  EXPECT_EQ(disks, 1);
  EXPECT_EQ(pipes, 1);
}

TEST_F(file_places_test, the_json_report_holds_every_occurrence_with_its_place) {
  if (!have_tool("jq")) GTEST_SKIP() << "jq is needed";
  const std::string report = work.file("report.jsonl");
  const run_result result =
      run(dir.file("mbr.img"), {"/STRING:walrus", "/FILES", "/LBA", "/REPORT:report.jsonl"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string output;
  // Valid JSON throughout, records in order.
  ASSERT_EQ(run_shell("jq -r .type " + report + " | uniq | tr '\\n' ' '", &output), 0);
  EXPECT_EQ(output, "start disk range find place partition end ");
  // The partition table as the map of a report draws it.
  ASSERT_EQ(run_shell("jq -r 'select(.type==\"partition\") | [.partition, .start, .end, "
                      ".file_system] | map(tostring) | join(\" \")' " + report, &output),
            0);
  // (tests/support/make-file-system-disks.sh: 16 MiB from sector 2048; the
  // logical one, 81920 sectors from sector 38912; not the extended one.)
  EXPECT_EQ(output, "1 1048576 17825792 fat16\n5 19922944 61865984 ext4\n");
  // Every occurrence of the oracle, and nothing else.
  ASSERT_EQ(run_shell("jq -r 'select(.type==\"find\") | .offset' " + report, &output), 0);
  std::string expected;
  for (std::uint64_t offset : walrus_offsets(dir.file("mbr.img")))
    expected += std::to_string(offset) + "\n";
  EXPECT_EQ(output, expected);
  // Each find's fields agree with one another and with its place.
  ASSERT_EQ(
      run_shell(
          "jq -r 'select(.type==\"find\") | [.keyword, .form, .lba == (.offset / 512 | "
          "floor), .sector_offset == .offset % 512, .match, .place, .partition, "
          ".path // \"-\", (if has(\"deleted\") then .deleted else \"-\" end)] | map(tostring) "
          "| join(\" \")' " +
              report,
          &output),
      0);
  EXPECT_EQ(output,
            "walrus ascii true true walrus file 1 /A.TXT false\n"
            "walrus ascii true true walrus outside partitions null - -\n"
            "walrus ascii true true walrus file 5 /home/ann/draft.txt true\n"
            "walrus ascii true true walrus file 5 /home/ann/memo.txt false\n"
            "walrus ascii true true walrus file slack 5 /home/ann/memo.txt false\n"
            "walrus ascii true true walrus unallocated 5 - -\n");
  // The context around a find is the disk's bytes.
  ASSERT_EQ(run_shell("jq -r 'select(.type==\"find\" and .path==\"/home/ann/memo.txt\" and "
                      ".place==\"file\") | .before + .match + .after' " +
                          report,
                      &output),
            0);
  // (The 32 bytes before reach into the block before the file's.)
  EXPECT_NE(output.find(std::string(7, '\0') + "Memo: the secret word is walrus.\n"),
            std::string::npos)
      << output;
  ASSERT_EQ(run_shell("jq -c 'select(.type==\"end\") | [.verdict, .occurrences, .lines]' " + report,
                      &output),
            0);
  EXPECT_EQ(output, "[\"found\",6,6]\n");
  // A report that is there already is never overwritten.
  const run_result again = run(dir.file("mbr.img"), {"/STRING:walrus", "/REPORT:report.jsonl"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: Report file report.jsonl is there already"), std::string::npos)
      << again.err;
}

TEST_F(file_places_test, a_stopped_run_leaves_a_valid_report_that_says_so) {
  if (!have_tool("jq")) GTEST_SKIP() << "jq is needed";
  faulty_disk_options options;
  options.delay_us = 20000;
  faulty_disk_mount mount(dir, dir.file("mbr.img"), options);
  if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
  run_request request;
  request.args = {"/STRING:walrus", "/REPORT:stopped.jsonl"};
  request.disks = mount.disk_path();
  request.cwd = work.path();
  running_program program = start_platterhunt(request);
  ASSERT_TRUE(wait_for_output(&program, "Info: Found", 30)) << program.err;
  kill(program.pid, SIGINT);
  int signal = 0;
  finish_platterhunt(&program, &signal);
  EXPECT_EQ(signal, SIGINT);
  std::string output;
  ASSERT_EQ(run_shell("jq -c 'select(.type==\"end\")' " + work.file("stopped.jsonl"), &output), 0)
      << output;
  EXPECT_TRUE(std::regex_match(
      output, std::regex("\\{\"type\":\"end\",\"verdict\":\"stopped\",\"signal\":\"SIGINT\","
                         "\"resume_cylinder\":[0-9]+,\"stage\":\"searching\"\\}\n")))
      << output;
  ASSERT_EQ(run_shell("tail -c 1 " + work.file("stopped.jsonl") + " | od -c | head -1", &output),
            0);
  EXPECT_NE(output.find("\\n"), std::string::npos) << "the last line is whole";
}

}  // namespace
