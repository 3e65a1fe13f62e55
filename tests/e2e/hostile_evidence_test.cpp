// Evidence is hostile: names that images give for other files, file names
// inside file systems, and two runs writing dump files at once.  Through the
// real binary, as root and under sudo, with images crafted here; strace
// shows which files any process of the run opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr const char* kSecret = "shadowline:root:$6$SALTSALT";

// What a crafted image names, and what must come of it.
struct hostile_case {
  std::string name;
  std::string setup;      // shell commands, run in the evidence directory
  std::string entry;      // the disk table entry, relative to the evidence directory
  std::string expect;     // "found", or the start of the words under the rc line
  std::string rc;         // the DosPhysicalDisk rc when refused
  std::string forbidden;  // a path no process may open for reading ("" for none)
};

class hostile_evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("qemu-img") || !have_tool("qemu-nbd"))
      GTEST_SKIP() << "qemu-img and qemu-nbd (package qemu-utils) are needed";
    open_up_for_nobody(dir);
    evidence = dir.file("evidence");
    outside = dir.file("outside");
    std::filesystem::create_directories(evidence);
    std::filesystem::create_directories(outside);
    image_builder disk(4, 16, 63);
    disk.fill_varied(7);
    disk.put(2, 5, 9, 100, "evidence");
    disk.save(evidence + "/base.raw");
    // The file a hostile image would have read: a secret in every sector.
    image_builder secret(4, 16, 63);
    for (std::uint32_t s = 0; s < 4 * 16 * 63; ++s)
      secret.put(s / (16 * 63), s / 63 % 16, s % 63 + 1, 0, kSecret);
    secret.save(outside + "/canary.raw");
    canary = outside + "/canary.raw";
    // The word on the disk, and one that only the secret file holds.
    const std::string words = "evidence\nshadowline\n";
    write_file(dir.file("words.txt"), std::vector<unsigned char>(words.begin(), words.end()));
    chmod(dir.file("words.txt").c_str(), 0644);
  }

  // The run's report, and the opens every process of it made (strace), or
  // "" when strace is not there.
  run_result run(const std::string& entry, bool under_sudo, std::string* opens) {
    run_request request;
    request.disks = evidence + "/" + entry;
    request.cwd = work.path();
    request.args = {"/STRINGS:" + dir.file("words.txt"), "/DUMP", "/REPORT:report.jsonl"};
    if (under_sudo)
      request.environment = {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_USER", "nobody"}};
    const std::string log = work.file("opens.log");
    std::filesystem::remove(log);
    if (have_tool("strace")) {
      request.wrapper = {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log};
      // (LeakSanitizer cannot work under a tracer.)
      request.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }
    const run_result result = run_platterhunt(request);
    const std::vector<unsigned char> bytes = read_file(log);
    *opens = std::string(bytes.begin(), bytes.end());
    return result;
  }

  // Every file the run left in its working directory, one after another.
  std::string everything_written() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
      if (entry.path().filename() == "opens.log") continue;
      const std::vector<unsigned char> bytes = read_file(entry.path().string());
      all.append(bytes.begin(), bytes.end());
    }
    return all;
  }

  void clean_work() {
    for (const auto& entry : std::filesystem::directory_iterator(work.path()))
      std::filesystem::remove_all(entry.path());
  }

  temp_dir dir;
  temp_dir work;
  std::string evidence;
  std::string outside;
  std::string canary;
};

// The lines of an strace log that open `path` (its last component as the
// program names it) for anything but O_PATH.
std::vector<std::string> opened_for_reading(const std::string& opens, const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(opens);
  const std::string quoted = "\"" + path + "\"";
  const std::string quoted_name = "\"" + std::filesystem::path(path).filename().string() + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.find(" = -1 ") != std::string::npos) continue;  // failed: nothing was opened
    if (line.find(quoted) == std::string::npos && line.find(quoted_name) == std::string::npos)
      continue;
    if (line.find("O_PATH") != std::string::npos) continue;
    lines.push_back(line);
  }
  return lines;
}

// A sparse VMDK of no capacity whose embedded descriptor names `extent`.
// With `sized` false the header gives the descriptor no size at all, which
// QEMU reads all the same.
void write_embedded_descriptor_vmdk(const std::string& sparse, const std::string& out,
                                    const std::string& extent, bool sized = true) {
  std::vector<unsigned char> bytes = read_file(sparse);
  ASSERT_GE(bytes.size(), 512u);
  std::uint64_t descriptor_sector = 0, descriptor_sectors = 0;
  for (int i = 7; i >= 0; --i) {
    descriptor_sector = descriptor_sector << 8 | bytes[28 + i];
    descriptor_sectors = descriptor_sectors << 8 | bytes[36 + i];
  }
  std::fill(bytes.begin() + 12, bytes.begin() + 20, 0);  // capacity 0
  const std::string text =
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\nRW 4032 FLAT \"" +
      extent + "\" 0\n";
  ASSERT_GT(descriptor_sectors * 512, text.size());
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(descriptor_sector * 512));
  if (!sized) std::fill(bytes.begin() + 36, bytes.begin() + 44, 0);
  write_file(out, bytes);
}

TEST_F(hostile_evidence, names_an_image_gives_are_looked_up_only_beside_it_and_never_followed) {
  const std::string absolute = canary;
  const std::string descriptor =
      "printf '# Disk DescriptorFile\\nversion=1\\nCID=fffffffe\\nparentCID=ffffffff\\n"
      "createType=\"monolithicFlat\"\\nRW\\t4032\\tFLAT\\t\"%s\"\\t0\\n' ";
  std::vector<hostile_case> cases = {
      {"an overlay on a backing file beside it", "qemu-img create -q -f qcow2 -u -b base.raw -F raw "
                                                 "top.qcow2 2064384",
       "top.qcow2", "found", "", ""},
      {"an overlay on a backing file in a directory beneath it",
       "mkdir -p bases && cp base.raw bases/ && qemu-img create -q -f qcow2 -u -b bases/base.raw "
       "-F raw sub.qcow2 2064384",
       "sub.qcow2", "found", "", ""},
      {"an absolute name outside its directory",
       "qemu-img create -q -f qcow2 -u -b " + absolute + " -F raw abs.qcow2 2064384", "abs.qcow2",
       "abs.qcow2: " + evidence + "/canary.raw, which it builds on, is missing", "0000006e",
       absolute},
      {"a name that goes up with ..",
       "qemu-img create -q -f qcow2 -u -b ../outside/canary.raw -F raw up.qcow2 2064384",
       "up.qcow2",
       "up.qcow2: it names ../outside/canary.raw as a file it builds on, outside its own "
       "directory",
       "00000005", absolute},
      {"a symbolic link beside it",
       "ln -s ../outside/canary.raw link.raw && qemu-img create -q -f qcow2 -u -b link.raw -F raw "
       "link.qcow2 2064384",
       "link.qcow2",
       "link.qcow2: " + evidence + "/link.raw, which it builds on, runs through a symbolic link",
       "00000005", absolute},
      {"a FIFO beside it",
       "mkfifo pipe.raw && qemu-img create -q -f qcow2 -u -b pipe.raw -F raw fifo.qcow2 2064384",
       "fifo.qcow2", evidence + "/pipe.raw: a FIFO, which cannot be a file it builds on",
       "0000000f", evidence + "/pipe.raw"},
      {"qcow version 1 naming a file outside",
       "qemu-img create -q -f qcow -u -b " + absolute + " -F raw v1.qcow 2064384", "v1.qcow",
       "v1.qcow: " + evidence + "/canary.raw, which it builds on, is missing", "0000006e",
       absolute},
      {"a VMDK extent line parted by tabs, naming a file outside",
       descriptor + absolute + " > tabs.vmdk", "tabs.vmdk",
       "tabs.vmdk: " + evidence + "/canary.raw, an extent it names, is missing", "0000006e",
       absolute},
      {"a VMDK extent line parted by tabs, naming the extent beside it",
       descriptor + "base.raw > good-tabs.vmdk", "good-tabs.vmdk", "found", "", ""},
  };
  // Devices can be made only by root.
  if (geteuid() == 0)
    cases.push_back({"a device beside it",
                     "mknod zero.raw c 1 5 && qemu-img create -q -f qcow2 -u -b zero.raw -F raw "
                     "device.qcow2 2064384",
                     "device.qcow2",
                     evidence + "/zero.raw: a device, which cannot be a file it builds on",
                     "0000000f", evidence + "/zero.raw"});
  std::string output;
  ASSERT_EQ(run_shell("cd " + evidence + " && qemu-img create -q -f vmdk sparse.vmdk 2064384",
                      &output),
            0)
      << output;
  write_embedded_descriptor_vmdk(evidence + "/sparse.vmdk", evidence + "/embedded.vmdk", absolute);
  cases.push_back({"a sparse VMDK whose embedded descriptor names a file outside", "", "embedded.vmdk",
                   "embedded.vmdk is a sparse VMDK whose embedded descriptor names its extents",
                   "00000032", absolute});
  write_embedded_descriptor_vmdk(evidence + "/sparse.vmdk", evidence + "/unsized.vmdk", absolute,
                                 false);
  cases.push_back({"a sparse VMDK of no capacity whose embedded descriptor has no size", "",
                   "unsized.vmdk",
                   "unsized.vmdk is a sparse VMDK whose embedded descriptor names its extents",
                   "00000032", absolute});
  cases.push_back({"a descriptor whose sparse extent's embedded descriptor names a file outside",
                   "printf '# Disk DescriptorFile\\nversion=1\\nCID=fffffffe\\nparentCID=ffffffff\\n"
                   "createType=\"twoGbMaxExtentSparse\"\\nRW 4032 SPARSE \"unsized.vmdk\"\\n' > "
                   "chained.vmdk",
                   "chained.vmdk",
                   "chained.vmdk names a sparse extent whose embedded descriptor names extents of "
                   "its own",
                   "00000032", absolute});
  for (const hostile_case& c : cases) {
    if (c.setup.empty()) continue;
    ASSERT_EQ(run_shell("cd " + evidence + " && " + c.setup + " 2>&1", &output), 0)
        << c.name << ": " << output;
  }
  ASSERT_EQ(run_shell("chmod -R a+rX " + evidence + " " + outside), 0);
  chmod(work.path().c_str(), 0777);
  for (bool under_sudo : {false, true}) {
    if (under_sudo && geteuid() != 0) continue;
    for (const hostile_case& c : cases) {
      SCOPED_TRACE(c.name + (under_sudo ? ", under sudo" : ", as this user"));
      clean_work();
      std::string opens;
      const run_result result = run(c.entry, under_sudo, &opens);
      if (c.expect == "found") {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("Info: Found \"evidence\" at c:h:s 2:5:9 1 time\n"),
                  std::string::npos)
            << result.err;
      } else {
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("Error: DosPhysicalDisk rc = 0x" + c.rc + "\nError: " +
                                  (c.expect[0] == '/' ? "" : evidence + "/") + c.expect),
                  std::string::npos)
            << result.err;
      }
      EXPECT_EQ(result.err.find("shadowline\" at"), std::string::npos) << result.err;
      EXPECT_EQ(everything_written().find(kSecret), std::string::npos);
      if (!opens.empty() && !c.forbidden.empty()) {
        EXPECT_EQ(opened_for_reading(opens, c.forbidden), std::vector<std::string>{}) << opens;
      }
      if (!opens.empty()) {
        EXPECT_EQ(opened_for_reading(opens, canary), std::vector<std::string>{}) << opens;
      }
    }
  }
}

// A chain laid out elsewhere is named in the disk table: @chain=PATH stands
// in for the name whose last component is the file's.  An absolute name is
// looked for beside the image, and a warning says so.
TEST_F(hostile_evidence, a_chain_laid_out_elsewhere_is_named_in_the_disk_table) {
  std::string output;
  ASSERT_EQ(run_shell("cd " + dir.path() + " && mkdir bases && cp evidence/base.raw bases/ && cd " +
                          evidence + " && qemu-img create -q -f qcow2 -u -b ../bases/base.raw "
                          "-F raw elsewhere.qcow2 2064384 && qemu-img create -q -f qcow2 -u -b "
                          "/var/lib/images/base.raw -F raw moved.qcow2 2064384 2>&1",
                      &output),
            0)
      << output;
  std::string opens;
  const run_result refused = run("elsewhere.qcow2", false, &opens);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("outside its own directory: refused (name the file in the disk table "
                             "with @chain=PATH)"),
            std::string::npos)
      << refused.err;
  clean_work();
  const run_result named = run("elsewhere.qcow2@chain=" + dir.file("bases/base.raw"), false, &opens);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.err.find("Info: Found \"evidence\" at c:h:s 2:5:9 1 time\n"), std::string::npos)
      << named.err;
  clean_work();
  const run_result moved = run("moved.qcow2", false, &opens);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.err.find("Warning: " + evidence +
                           "/moved.qcow2 names /var/lib/images/base.raw (a file it builds on), "
                           "which is looked for as base.raw beside it"),
            std::string::npos)
      << moved.err;
}

// A file name with terminal escapes and a line of its own, in an ext4 file
// system: printed escaped, so that it neither reaches the terminal as
// control bytes nor forges a line of the report.
TEST(hostile_names, a_file_name_from_the_evidence_prints_escaped) {
  if (!have_tool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (package e2fsprogs) is needed";
  temp_dir dir;
  const std::string tree = dir.file("tree");
  std::filesystem::create_directories(tree);
  const std::string name =
      "\x1b]0;owned\x07\x1b[31mred\nInfo: Found \"forged\" at c:h:s 9:9:9 1 time\xc2\x9b\xff";
  {
    std::ofstream out(tree + "/" + name);
    out << "the walrus is here\n";
  }
  std::string output;
  ASSERT_EQ(run_shell("truncate -s 8M " + dir.file("fs.img") + " && mkfs.ext4 -q -F -b 1024 -d " +
                          tree + " " + dir.file("fs.img") + " 2>&1",
                      &output),
            0)
      << output;
  run_request request;
  request.disks = dir.file("fs.img");
  request.args = {"/STRING:walrus", "/FILES"};
  request.cwd = dir.path();
  const run_result result = run_platterhunt(request);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(result.err.find('\x07'), std::string::npos);
  EXPECT_EQ(result.err.find("\nInfo: Found \"forged\""), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Info: 1 find in /\\x1b]0;owned\\x07\\x1b[31mred\\nInfo: Found \"forged\" "
                            "at c:h:s 9:9:9 1 time\\xc2\\x9b\\xff (the whole disk, ext4, inode "),
            std::string::npos)
      << result.err;
}

// Under sudo, the files the examiner names are made and read with the
// examiner's rights: refused, in words, where they may not write or read,
// before the disk is opened.
TEST(examiner_files, the_report_the_dump_directory_and_the_list_are_the_examiners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  temp_dir dir;
  open_up_for_nobody(dir);
  image_builder disk(2, 16, 63);
  disk.put(1, 1, 1, 0, "walrus");
  disk.save(dir.file("disk.img"));
  chmod(dir.file("disk.img").c_str(), 0600);
  const std::string closed = dir.file("closed");  // root's, 0755: nobody may not write
  std::filesystem::create_directory(closed);
  write_file(dir.file("list.txt"), {'w', 'a', 'l', 'r', 'u', 's', '\n'});
  chmod(dir.file("list.txt").c_str(), 0600);
  const std::string open_dir = dir.file("open");
  std::filesystem::create_directory(open_dir);
  chmod(open_dir.c_str(), 0777);
  struct refusal {
    std::vector<std::string> args;
    std::string words;
  };
  const std::vector<refusal> refusals = {
      {{"/STRING:walrus", "/REPORT:" + closed + "/report.jsonl"},
       "Error: Report file " + closed + "/report.jsonl cannot be made: Permission denied\n"},
      {{"/STRING:walrus", "/OUTDIR:" + closed + "/made", "/REPORT:r.jsonl"},
       "Error: " + closed + "/made cannot be made: Permission denied\n"},
      {{"/STRINGS:" + dir.file("list.txt")},
       "Error: Keyword list " + dir.file("list.txt") + " cannot be read: Permission denied\n"},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.words);
    run_request request;
    request.disks = dir.file("disk.img");
    request.cwd = open_dir;
    request.args = r.args;
    request.environment = {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
    const run_result result = run_platterhunt(request);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(r.words), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Info: Disk 1"), std::string::npos) << result.err;
    // As root without sudo the same run goes through.
    request.environment.clear();
    EXPECT_EQ(run_platterhunt(request).status, 0);
  }
  // What the examiner may write is theirs.
  run_request request;
  request.disks = dir.file("disk.img");
  request.cwd = open_dir;
  request.args = {"/STRING:walrus", "/OUTDIR:" + open_dir + "/made", "/REPORT:mine.jsonl"};
  request.environment = {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  const run_result result = run_platterhunt(request);
  EXPECT_EQ(result.status, 0) << result.err;
  for (const std::string& path :
       std::vector<std::string>{open_dir + "/made", open_dir + "/made/mine.jsonl"}) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 65534u) << path;
  }
}

// Two runs writing dump files into one directory at once: no dump file is
// ever replaced, each holds the sector of the run that says it wrote it,
// and a run that finds its name taken stops with an error that says so.
TEST(dump_race, two_runs_into_one_directory_never_replace_each_others_files) {
  temp_dir dir;
  // Two disks with the word in many sectors, each sector telling its disk.
  for (const char* tag : {"A", "B"}) {
    image_builder disk(4, 16, 63);
    for (std::uint32_t s = 0; s < 4 * 16 * 63; s += 7)
      disk.put(s / (16 * 63), s / 63 % 16, s % 63 + 1, 0, std::string("walrus-") + tag);
    disk.save(dir.file(std::string("disk") + tag + ".img"));
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string out = dir.file("out" + std::to_string(round));
    std::filesystem::create_directory(out);
    running_program programs[2];
    for (int i = 0; i < 2; ++i) {
      run_request request;
      request.disks = dir.file(i == 0 ? "diskA.img" : "diskB.img");
      request.cwd = out;
      request.args = {"/STRING:walrus", "/DUMP"};
      programs[i] = start_platterhunt(request);
    }
    for (int i = 0; i < 2; ++i) {
      const run_result result = finish_platterhunt(&programs[i]);
      const char tag = i == 0 ? 'A' : 'B';
      // The dump files this run says it wrote: every report line before an
      // error, or all of them.
      // Started after the other had written its first file: refused before
      // the search, with nothing of its own.
      if (result.status == 1 && result.err.find("already holds dump files") != std::string::npos)
        continue;
      const std::size_t error = result.err.find("Error: Dump file ");
      if (result.status != 0) {
        ASSERT_NE(error, std::string::npos) << result.err;
        EXPECT_NE(result.err.find("was made meanwhile by someone else", error), std::string::npos);
        EXPECT_EQ(result.status, 1);
      }
      const std::string reported = result.err.substr(0, error);
      std::size_t lines = 0;
      for (std::size_t at = 0; (at = reported.find("Info: Found", at)) != std::string::npos; ++at)
        ++lines;
      // A line whose dump could not be made is the one before the error.
      if (error != std::string::npos) --lines;
      for (std::size_t n = 1; n <= lines; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/s%07zu.sec", n);
        const std::vector<unsigned char> sector = read_file(out + name);
        ASSERT_EQ(sector.size(), 512u) << name;
        EXPECT_EQ(sector[7], static_cast<unsigned char>(tag)) << name << " is the other run's";
      }
    }
  }
}

}  // namespace
