// Giving up root after the open, through the real binary run as root with
// the variables sudo sets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr unsigned kNobody = 65534;

const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

// The Uid: and Gid: lines (real, effective, saved, file system) and the
// Groups: line of a /proc status file.
struct ids {
  std::string uid, gid, groups;
};

ids ids_of(const std::string& status_path) {
  std::ifstream in(status_path);
  ids found;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) found.uid = line.substr(4);
    if (line.rfind("Gid:", 0) == 0) found.gid = line.substr(4);
    if (line.rfind("Groups:", 0) == 0) found.groups = line.substr(7);
  }
  return found;
}

// The fields of a status line or of `id -G`, without the spaces between.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\t' && c != ' ') out += c;
  return out;
}

run_request sudo_request(const temp_dir& dir, const std::string& disk) {
  run_request request;
  request.disks = disk;
  request.cwd = dir.path();
  request.environment = {{"SUDO_UID", std::to_string(kNobody)},
                         {"SUDO_GID", std::to_string(kNobody)},
                         {"SUDO_USER", "nobody"}};
  return request;
}

// An image that only root may read, with "secret" in two sectors; 12 MiB,
// so that on a slow disk the run lasts long enough to be looked at.
std::string root_only_image(const temp_dir& dir) {
  image_builder image(24, 16, 63);
  image.fill_varied(3);
  image.put(1, 2, 3, 40, "secret");
  image.put(3, 15, 63, 0, "secret");
  const std::string path = dir.file("root-only.img");
  image.save(path);
  chmod(path.c_str(), 0600);
  return path;
}

TEST(privileges, sudo_user_runs_the_search_and_owns_the_dump_files) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  temp_dir dir;
  open_up_for_nobody(dir);
  const std::string image = root_only_image(dir);
  const std::string work = dir.file("work");
  std::filesystem::create_directory(work);
  ASSERT_EQ(chown(work.c_str(), kNobody, kNobody), 0);
  run_request request = sudo_request(dir, image);
  request.cwd = work;
  request.args = {"/STRING:secret", "/DUMP"};
  const run_result result = run_platterhunt(request);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("at c:h:s 1:2:3 1 time\n"), std::string::npos) << result.err;
  for (const char* name : {"s0000001.sec", "s0000002.sec"}) {
    struct stat info;
    ASSERT_EQ(stat((work + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, kNobody) << name;
    EXPECT_EQ(info.st_gid, kNobody) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }

  // Where that user may not write, the run says so before the first track.
  request.cwd = dir.path();  // root's, 0755
  const run_result refused = run_platterhunt(request);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: Dump files cannot be written in the current directory (" +
                             dir.path() + "): Permission denied\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("Info: Reading tracks"), std::string::npos) << refused.err;
  EXPECT_FALSE(file_exists(dir.file("s0000001.sec")));
}

TEST(privileges, the_whole_run_after_the_open_is_the_sudo_user) {
  temp_dir dir;
  open_up_for_nobody(dir);
  const std::string image = root_only_image(dir);
  faulty_disk_options options;
  options.delay_us = 100000;  // slow enough to look at the running program
  options.mode = 0400;        // only root may open it
  faulty_disk_mount mount(dir, image, options);
  if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
  // As a block device, which is read ahead by worker threads: they must
  // have given up root as well.
  loop_device device(mount.disk_path());
  if (!device.refused().empty()) GTEST_SKIP() << device.refused();
  run_request request = sudo_request(dir, device.path());
  request.args = {"/STRING:secret"};
  running_program program = start_platterhunt(request);
  ASSERT_TRUE(wait_for_output(&program, "Info: Found", 30)) << program.err;
  // Every thread, the read-ahead's included.
  std::vector<ids> seen;
  const std::string tasks = "/proc/" + std::to_string(program.pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks))
    seen.push_back(ids_of(task.path().string() + "/status"));
  const run_result result = finish_platterhunt(&program);
  EXPECT_EQ(result.status, 0) << result.err;
  // The user's own supplementary groups, as the system lists them.
  std::string nobody_groups;
  ASSERT_EQ(run_shell("id -G nobody", &nobody_groups), 0);
  nobody_groups.erase(nobody_groups.find_last_not_of('\n') + 1);
  ASSERT_GE(seen.size(), 2u);
  for (const ids& task : seen) {
    EXPECT_EQ(squeeze(task.uid), "65534655346553465534");
    EXPECT_EQ(squeeze(task.gid), "65534655346553465534");
    EXPECT_EQ(squeeze(task.groups), squeeze(nobody_groups));
  }
}

// The files the examiner names (the disk, the segments of its set, a file
// named for its chain with @chain=) are opened as root, before root is
// given up; a file an image names for itself is opened with the
// examiner's rights, and refused in words where they may not read it.
TEST(privileges, files_the_examiner_names_are_opened_as_root_files_an_image_names_as_the_examiner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (run_shell("command -v ewfacquire >/dev/null && command -v qemu-img >/dev/null") != 0)
    GTEST_SKIP() << "ewfacquire and qemu-img (packages ewf-tools, qemu-utils) are needed";
  temp_dir dir;
  open_up_for_nobody(dir);
  // Root's alone: a directory nobody else may enter, with an E01 in several
  // segments and a qcow2 with a backing file.
  const std::string vault = dir.file("vault");
  std::filesystem::create_directory(vault);
  chmod(vault.c_str(), 0700);
  image_builder image(12, 16, 63);
  for (std::size_t i = 0; i < image.bytes.size(); ++i)
    image.bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
  image.put(10, 3, 7, 9, "secret");
  image.save(vault + "/disk.raw");
  std::string output;
  ASSERT_EQ(run_shell("cd " + vault +
                          " && ewfacquire -u -q -t disk -c none -S 1MiB -f encase6 "
                          "disk.raw >/dev/null 2>&1 && qemu-img convert -O qcow2 disk.raw "
                          "base.qcow2 && qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 "
                          "top.qcow2 && chmod 600 * && ls disk.E03",
                      &output),
            0)
      << output;
  // The first segment is the examiner's to name; the later ones, whose
  // names the program makes, are opened as the examiner unless the disk
  // table names them too.
  std::string every_segment = vault + "/disk.E01";
  for (const auto& file : std::filesystem::directory_iterator(vault)) {
    const std::string name = file.path().filename().string();
    if (name.rfind("disk.E", 0) == 0 && name != "disk.E01") every_segment += "@chain=" + file.path().string();
  }
  for (const std::string& entry :
       std::vector<std::string>{every_segment, vault + "/top.qcow2@chain=" + vault + "/base.qcow2"}) {
    SCOPED_TRACE(entry);
    run_request request = sudo_request(dir, entry);
    request.args = {"/STRING:secret"};
    const run_result result = run_platterhunt(request);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Info: Found \"secret\" at c:h:s 10:3:7 1 time\n"), std::string::npos)
        << result.err;
  }
  run_request request = sudo_request(dir, vault + "/top.qcow2");
  request.args = {"/STRING:secret"};
  const run_result refused = run_platterhunt(request);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: DosPhysicalDisk rc = 0x00000005\nError: " + vault +
                             "/top.qcow2: " + vault +
                             "/base.qcow2, which it builds on: Permission denied (a file an "
                             "image names is opened with the examiner's rights"),
            std::string::npos)
      << refused.err;
  request = sudo_request(dir, vault + "/disk.E01");
  request.args = {"/STRING:secret"};
  const run_result segments_refused = run_platterhunt(request);
  EXPECT_EQ(segments_refused.status, 1);
  EXPECT_NE(segments_refused.err.find(
                "Error: DosPhysicalDisk rc = 0x00000005\nError: " + vault +
                "/disk.E02: a segment after the first: Permission denied (the later files of a "
                "set are opened with the examiner's rights; name it in the disk table with "
                "@chain=PATH to have it opened as the disk is)\n"),
            std::string::npos)
      << segments_refused.err;
}

// A later piece of a split set that is a link to a file only root may
// read, beside evidence the examiner may read: under sudo the piece is
// refused, and nothing of the root-only file is found or dumped.
TEST(privileges, a_later_piece_that_links_to_a_root_only_file_is_refused_under_sudo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  temp_dir dir;
  open_up_for_nobody(dir);
  const std::string evidence = dir.file("evidence");
  const std::string vault = dir.file("vault");
  std::filesystem::create_directory(evidence);
  std::filesystem::create_directory(vault);
  chmod(evidence.c_str(), 0755);
  chmod(vault.c_str(), 0700);
  image_builder piece(2, 16, 63);
  piece.put(1, 2, 3, 0, "evidence");
  piece.save(evidence + "/disk.001");
  chmod((evidence + "/disk.001").c_str(), 0644);
  image_builder secret(2, 16, 63);
  secret.put(0, 4, 5, 0, "rootonly");
  secret.save(vault + "/rootonly.bin");
  chmod((vault + "/rootonly.bin").c_str(), 0600);
  ASSERT_EQ(symlink((vault + "/rootonly.bin").c_str(), (evidence + "/disk.002").c_str()), 0);
  const temp_dir work;
  chmod(work.path().c_str(), 0777);
  run_request request = sudo_request(work, evidence + "/disk.001");
  request.args = {"/STRING:rootonly", "/DUMP"};
  const run_result result = run_platterhunt(request);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: DosPhysicalDisk rc = 0x00000005\nError: " + evidence +
                            "/disk.002: a symbolic link, which is not followed for a piece after "
                            "the first"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("Found"), std::string::npos) << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// The user and group ids ("Uid:" real, effective, saved, file system) of
// the image servers a run started, one line each.
std::vector<std::string> server_ids(int run) {
  std::vector<std::string> ids;
  for (int pid : child_processes(run, "qemu-nbd")) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string both;
    while (std::getline(status, line))
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0) both += squeeze(line) + " ";
    ids.push_back(both);
  }
  return ids;
}

// A directory only root may enter, in `dir`, holding disk.raw: 12 cylinders
// with "secret" at 10:3:7, made into images by `make` (shell commands run
// there).  Its path, or "" when `make` failed (with its output in `output`).
std::string root_only_vault(const temp_dir& dir, const std::string& make, std::string* output) {
  const std::string vault = dir.file("vault");
  std::filesystem::create_directory(vault);
  chmod(vault.c_str(), 0700);
  image_builder image(12, 16, 63);
  image.put(10, 3, 7, 9, "secret");
  image.save(vault + "/disk.raw");
  return run_shell("cd " + vault + " && " + make, output) == 0 ? vault : "";
}

// The image server parses the image: it never runs as root, under sudo nor
// in a run as root, and it reads the root-only files all the same.
TEST(privileges, the_image_servers_never_run_as_root) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (run_shell("command -v qemu-img >/dev/null && command -v qemu-nbd >/dev/null") != 0)
    GTEST_SKIP() << "qemu-img and qemu-nbd (package qemu-utils) are needed";
  temp_dir dir;
  open_up_for_nobody(dir);
  // 16 GiB, mostly unallocated: the run lasts long enough to be looked at.
  std::string output;
  const std::string vault =
      root_only_vault(dir,
                      "qemu-img convert -O qcow2 disk.raw base.qcow2 && qemu-img create -q -f "
                      "qcow2 -b base.qcow2 -F qcow2 top.qcow2 16G && chmod 600 *",
                      &output);
  ASSERT_FALSE(vault.empty()) << output;
  const std::string nobody = std::to_string(kNobody);
  const std::string as_nobody = "Uid:" + nobody + nobody + nobody + nobody + " Gid:" + nobody +
                                nobody + nobody + nobody + " ";
  for (bool under_sudo : {true, false}) {
    SCOPED_TRACE(under_sudo ? "under sudo" : "as root");
    // The backing file lies in root's directory: named for the chain.
    run_request request =
        sudo_request(dir, vault + "/top.qcow2@chain=" + vault + "/base.qcow2");
    if (!under_sudo) request.environment.clear();
    request.args = {"/STRING:secret"};
    running_program program = start_platterhunt(request);
    ASSERT_TRUE(wait_for_output(&program, "Info: Found \"secret\"", 30)) << program.err;
    const std::vector<std::string> ids = server_ids(program.pid);
    kill(program.pid, SIGTERM);
    finish_platterhunt(&program);
    ASSERT_EQ(ids.size(), 2u) << "one server for the overlay, one for its backing file";
    for (const std::string& id : ids) EXPECT_EQ(id, as_nobody);
  }
}

// The extents of a split VMDK are files the image names: opened with the
// examiner's rights, and read when the examiner may read them, refused in
// words (rc 0x05) when not.
TEST(privileges, a_split_vmdk_is_read_where_its_extents_are_readable_to_the_examiner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (run_shell("command -v qemu-img >/dev/null && command -v qemu-nbd >/dev/null") != 0)
    GTEST_SKIP() << "qemu-img and qemu-nbd (package qemu-utils) are needed";
  temp_dir dir;
  open_up_for_nobody(dir);
  image_builder image(12, 16, 63);
  image.put(10, 3, 7, 9, "secret");
  image.save(dir.file("disk.raw"));
  std::string output;
  ASSERT_EQ(run_shell("cd " + dir.path() +
                          " && qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse "
                          "disk.raw split.vmdk && chmod 644 split*.vmdk",
                      &output),
            0)
      << output;
  run_request request = sudo_request(dir, dir.file("split.vmdk"));
  request.args = {"/STRING:secret"};
  const run_result readable = run_platterhunt(request);
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_NE(readable.err.find("Info: Found \"secret\" at c:h:s 10:3:7 1 time\n"), std::string::npos)
      << readable.err;
  ASSERT_EQ(run_shell("chmod 600 " + dir.file("split-s001.vmdk")), 0);
  const run_result refused = run_platterhunt(request);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: DosPhysicalDisk rc = 0x00000005\nError: " +
                             dir.file("split.vmdk") + ": " + dir.file("split-s001.vmdk") +
                             ", an extent it names: Permission denied"),
            std::string::npos)
      << refused.err;
}

TEST(privileges, without_sudo_or_for_root_nothing_changes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct variant {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  for (const variant& v :
       std::vector<variant>{{"not started by sudo", {}},
                            {"sudo for root", {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}}}) {
    SCOPED_TRACE(v.name);
    temp_dir dir;
    const std::string image = root_only_image(dir);
    run_request request;
    request.disks = image;
    request.cwd = dir.path();
    request.args = {"/STRING:secret", "/DUMP"};
    request.environment = v.environment;
    const run_result result = run_platterhunt(request);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat info;
    ASSERT_EQ(stat(dir.file("s0000001.sec").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
  }
}

TEST(privileges, malformed_sudo_ids_end_the_run_before_any_read) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  temp_dir dir;
  const std::string image = root_only_image(dir);
  struct variant {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string error;
  };
  const std::vector<variant> variants = {
      {{{"SUDO_UID", "nobody"}, {"SUDO_GID", "65534"}},
       "Error: SUDO_UID is not a user number: nobody\n"},
      {{{"SUDO_UID", ""}}, "Error: SUDO_UID is not a user number: \n"},
      {{{"SUDO_UID", "-1"}}, "Error: SUDO_UID is not a user number: -1\n"},
      {{{"SUDO_UID", "1000x"}}, "Error: SUDO_UID is not a user number: 1000x\n"},
      {{{"SUDO_UID", "4294967295"}}, "Error: SUDO_UID is not a user number: 4294967295\n"},
      {{{"SUDO_UID", "65534"}, {"SUDO_GID", "staff"}},
       "Error: SUDO_GID is not a group number: staff\n"},
      {{{"SUDO_UID", "65534"}}, "Error: SUDO_GID is not a group number: (not set)\n"},
  };
  for (const variant& v : variants) {
    run_request request;
    request.disks = image;
    request.cwd = dir.path();
    request.args = {"/STRING:secret", "/DUMP"};
    request.environment = v.environment;
    const run_result result = run_platterhunt(request);
    EXPECT_EQ(result.err, kBanner + v.error);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(file_exists(dir.file("s0000001.sec")));
  }
}

}  // namespace
