// Forensic and virtual-machine images through the real binary: the same disk
// in every format gives byte-identical output and dump files, damaged or
// incomplete images are refused or fail at the track that needs the missing
// part (never served as zeros), and no file of an image is ever changed.
// The images are made from one raw image by the tools people use.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

// 12 cylinders of 16 heads (6 MiB): text, a run of zeros and random
// stretches (so that a compressed E01 still takes several 1 MiB segments),
// with planted words and boot signatures, and a gzip member that starts at
// an odd byte (its decoding reads the disk from there).
image_builder realistic_disk() {
  image_builder image(12, 16, 63);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < image.bytes.size(); ++i) {
    const std::size_t mib = i >> 20;
    if (mib == 0) {
      image.bytes[i] = static_cast<unsigned char>("lorem ipsum dolor sit amet, "[i % 28]);
    } else if (mib != 3) {
      seed = seed * 1103515245 + 12345;
      image.bytes[i] = static_cast<unsigned char>(seed >> 16);
    }  // the fourth MiB stays zeros
  }
  image.put(0, 0, 1, 510, "\x55\xaa");
  image.put(3, 7, 20, 510, "\x55\xaa");
  image.put(0, 0, 3, 17, "Evidence");
  image.put(4, 2, 60, 300, "EVIDENCE evidence");
  image.put(11, 15, 63, 500, "evidence");
  const std::vector<unsigned char> member = deflated("a log line with the evidence in it\n", 31);
  image.put(3, 2, 5, 77, std::string(member.begin(), member.end()));
  return image;
}

class image_formats : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ewfacquire", "qemu-img", "split"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is needed (packages ewf-tools, qemu-utils)";
    disk = realistic_disk();
    raw = dir.file("disk.raw");
    disk.save(raw);
    make("ewfacquire -u -q -t " + dir.file("disk") + " -c deflate:fast -S 1MiB -f encase6 " + raw);
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"disk.qcow2", "-O qcow2"},
             {"disk.qcow", "-O qcow"},
             {"disk.vmdk", "-O vmdk"},
             {"flat.vmdk", "-O vmdk -o subformat=monolithicFlat"},
             {"disk.vhd", "-O vpc -o subformat=dynamic,force_size=on"},
             {"fixed.vhd", "-O vpc -o subformat=fixed,force_size=on"},
             {"disk.vhdx", "-O vhdx"}})
      make("qemu-img convert " + options + " " + raw + " " + dir.file(name));
    // Enough segments that one lies between others, beside a raw image of
    // the same name that is not one of them.
    ASSERT_TRUE(file_exists(dir.file("disk.E04")));
    std::filesystem::create_directory(dir.file("split"));
    make("split -d -a 3 --numeric-suffixes=1 -b 1M " + raw + " " + dir.file("split/disk."));
    formats = {
        {"E01 in segments", dir.file("disk.E01")}, {"qcow2", dir.file("disk.qcow2")},
        {"qcow version 1", dir.file("disk.qcow")},
        {"sparse VMDK", dir.file("disk.vmdk")},    {"flat VMDK", dir.file("flat.vmdk")},
        {"dynamic VHD", dir.file("disk.vhd")},     {"fixed VHD", dir.file("fixed.vhd")},
        {"VHDX", dir.file("disk.vhdx")},           {"split raw", dir.file("split/disk.001")}};
    kinds = {"E01 image, 5 segments",
             "qcow2 image",
             "qcow image",
             "VMDK image",
             "VMDK image",
             "VHD image",
             "VHD image",
             "VHDX image",
             "split raw image, 6 pieces"};
  }

  void make(const std::string& command) {
    std::string output;
    ASSERT_EQ(run_shell(command + " 2>&1", &output), 0) << command << "\n" << output;
  }

  run_result search(const std::string& disk_path, std::vector<std::string> args,
                    const std::string& cwd = "") {
    run_request request;
    request.args = std::move(args);
    request.disks = disk_path;
    request.cwd = cwd.empty() ? dir.path() : cwd;
    return run_platterhunt(request);
  }

  temp_dir dir;
  image_builder disk{1, 1, 1};
  std::string raw;
  std::vector<std::pair<std::string, std::string>> formats;
  std::vector<std::string> kinds;  // of each format, as the disk line says
};

TEST_F(image_formats, every_format_gives_the_raw_disks_output_and_dump_files) {
  temp_dir raw_dumps;
  const run_result string_raw = search(raw, {"/STRING:evidence", "/DUMP"}, raw_dumps.path());
  const run_result signature_raw = search(raw, {"/MBRSIG"});
  ASSERT_EQ(string_raw.status, 0) << string_raw.err;
  ASSERT_NE(string_raw.err.find("c:h:s 4:2:60 2 times\n"), std::string::npos) << string_raw.err;
  ASSERT_NE(signature_raw.err.find("c:h:s 3:7:20\n"), std::string::npos) << signature_raw.err;
  const auto raw_dump_names =
      std::vector<std::string>{"s0000001.sec", "s0000002.sec", "s0000003.sec"};
  for (const std::string& name : raw_dump_names)
    ASSERT_TRUE(file_exists(raw_dumps.file(name))) << name;

  for (std::size_t i = 0; i < formats.size(); ++i) {
    const auto& [format, path] = formats[i];
    SCOPED_TRACE(format);
    temp_dir dumps;
    const run_result string_run = search(path, {"/STRING:evidence", "/DUMP"}, dumps.path());
    EXPECT_NE(string_run.err.find(disk_line(1, path, kinds[i], disk.bytes.size())),
              std::string::npos)
        << string_run.err;
    EXPECT_EQ(without_disk_line(string_run.err), without_disk_line(string_raw.err));
    EXPECT_EQ(string_run.status, 0);
    for (const std::string& name : raw_dump_names)
      EXPECT_EQ(read_file(dumps.file(name)), read_file(raw_dumps.file(name))) << name;
    const run_result signature_run = search(path, {"/MBRSIG"});
    EXPECT_EQ(without_disk_line(signature_run.err), without_disk_line(signature_raw.err));
    EXPECT_EQ(signature_run.status, 0);
  }
}

TEST_F(image_formats, every_format_gives_the_raw_disks_finds_inside_containers) {
  const run_result raw_run = search(raw, {"/STRING:evidence", "/DECODE"});
  ASSERT_EQ(raw_run.status, 0) << raw_run.err;
  ASSERT_NE(raw_run.err.find("Found \"evidence\" in gzip member at c:h:s 3:2:5 1 time\n"),
            std::string::npos)
      << raw_run.err;
  for (const auto& [format, path] : formats) {
    SCOPED_TRACE(format);
    const run_result run = search(path, {"/STRING:evidence", "/DECODE"});
    EXPECT_EQ(without_disk_line(run.err), without_disk_line(raw_run.err));
    EXPECT_EQ(run.status, 0);
  }
}

TEST_F(image_formats, an_explicit_geometry_applies_to_an_image_as_to_a_raw_file) {
  const run_result raw_run = search(raw + "@6/32/63", {"/STRING:evidence"});
  ASSERT_NE(raw_run.err.find("Info: Disk 1: cylinders 6, heads 32, sectors/track 63\n"),
            std::string::npos);
  for (const auto& [format, path] : formats) {
    SCOPED_TRACE(format);
    EXPECT_EQ(without_disk_line(search(path + "@6/32/63", {"/STRING:evidence"}).err),
              without_disk_line(raw_run.err));
  }
}

TEST_F(image_formats, no_file_of_an_image_changes) {
  std::map<std::string, std::pair<std::vector<unsigned char>, std::int64_t>> before;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    struct stat info;
    ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
    before[entry.path().string()] = {read_file(entry.path().string()),
                                     info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec};
  }
  temp_dir elsewhere;
  for (const auto& [format, path] : formats) search(path, {"/STRING:evidence"}, elsewhere.path());
  for (const auto& [path, state] : before) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec, state.second) << path;
    EXPECT_TRUE(read_file(path) == state.first) << path;
  }
}

std::string open_error(const char* rc, const std::string& words) {
  return kBanner + "Error: DosPhysicalDisk rc = 0x" + rc + "\nError: " + words + "\n";
}

TEST_F(image_formats, incomplete_images_are_refused_at_the_open) {
  struct fault {
    const char* name;
    std::string command;  // damages a copy
    std::string entry;
    std::string expected;
  };
  const std::string d = dir.path();
  const std::vector<fault> faults = {
      {"E01 with a middle segment missing",
       "mkdir " + d + "/gap && cp " + d + "/disk.E0* " + d + "/gap/ && rm " + d + "/gap/disk.E03",
       d + "/gap/disk.E01",
       open_error("0000006e", d + "/gap/disk.E01: a segment file is missing after the first 2 "
                                  "(the set has a gap)")},
      {"E01 with the last segment missing",
       "mkdir " + d + "/last && cp " + d + "/disk.E0* " + d + "/last/ && rm $(ls " + d +
           "/last/disk.E0* | tail -1)",
       d + "/last/disk.E01",
       open_error("0000000d", d + "/last/disk.E01: the set of 4 segment files ends early or one "
                                  "is cut short (its last segment, segment 4, is not the last of "
                                  "the set)")},
      {"E01 with a segment cut short",
       "mkdir " + d + "/cut && cp " + d + "/disk.E0* " + d + "/cut/ && truncate -s 300000 " + d +
           "/cut/disk.E02",
       d + "/cut/disk.E01",
       open_error("0000000d", d + "/cut/disk.E01: the set of 5 segment files ends early or one is "
                                  "cut short (segment 2 is cut short: its sectors section runs "
                                  "past the end of the file)")},
      {"qcow2 cut short",
       "cp " + d + "/disk.qcow2 " + d + "/cut.qcow2 && truncate -s 1500000 " + d + "/cut.qcow2",
       d + "/cut.qcow2",
       open_error("0000000d", d + "/cut.qcow2: the image is damaged: a data cluster lies "
                                  "outside the file (cut short?)")},
      {"qcow2 whose backing file is gone",
       "qemu-img create -q -f qcow2 -b " + d + "/disk.qcow2 -F qcow2 " + d + "/child.qcow2 && cp " +
           d + "/disk.qcow2 " + d + "/keep.qcow2 && rm " + d + "/disk.qcow2",
       d + "/child.qcow2",
       open_error("0000006e",
                  d + "/child.qcow2: " + d + "/disk.qcow2, which it builds on, is missing")},
      {"qcow2 encrypted with AES",
       "qemu-img convert --object secret,id=key,data=hunter2 -O qcow2 -o "
       "encrypt.format=aes,encrypt.key-secret=key " +
           d + "/disk.raw " + d + "/aes.qcow2",
       d + "/aes.qcow2",
       open_error("00000032", d + "/aes.qcow2 is encrypted, which is not supported")},
      // qemu-img times its key derivation first and now and then gives up
      // ("Unable to get accurate CPU usage") when the clock saw no time pass:
      // a few tries.
      {"qcow2 encrypted with LUKS",
       "for try in 1 2 3 4 5; do qemu-img convert --object secret,id=key,data=hunter2 -O qcow2 "
       "-o encrypt.format=luks,encrypt.key-secret=key,encrypt.iter-time=10 " +
           d + "/disk.raw " + d + "/luks.qcow2 && break; done",
       d + "/luks.qcow2",
       open_error("00000032", d + "/luks.qcow2 is encrypted, which is not supported")},
      // A name of the set that is there but cannot be opened is no end of
      // the set: it fails the open, named.
      {"split raw whose last piece is a symbolic link to itself",
       "mkdir " + d + "/selfloop && cp " + d + "/split/* " + d + "/selfloop/ && cd " + d +
           "/selfloop && rm disk.006 && ln -s disk.006 disk.006",
       d + "/selfloop/disk.001",
       open_error("00000005", d + "/selfloop/disk.006: a symbolic link, which is not followed "
                                  "for a piece after the first (the later files of a set must "
                                  "lie beside the first as files; name the first to search "
                                  "through a link)")},
      // The names of later pieces and segments are made from the first's:
      // the files beside evidence are evidence, and a link among them is
      // never followed out of the set.
      {"split raw whose second piece is a symbolic link to a file elsewhere",
       "mkdir " + d + "/outlink && cp " + d + "/split/* " + d + "/outlink/ && cd " + d +
           "/outlink && rm disk.002 && ln -s " + d + "/disk.raw disk.002",
       d + "/outlink/disk.001",
       open_error("00000005", d + "/outlink/disk.002: a symbolic link, which is not followed "
                                  "for a piece after the first (the later files of a set must "
                                  "lie beside the first as files; name the first to search "
                                  "through a link)")},
      {"E01 whose second segment is a symbolic link to one elsewhere",
       "mkdir " + d + "/seglink && cp " + d + "/disk.E0* " + d + "/seglink/ && cd " + d +
           "/seglink && rm disk.E02 && ln -s " + d + "/disk.E02 disk.E02",
       d + "/seglink/disk.E01",
       open_error("00000005", d + "/seglink/disk.E02: a symbolic link, which is not followed "
                                  "for a segment after the first (the later files of a set must "
                                  "lie beside the first as files; name the first to search "
                                  "through a link)")},
      {"split raw with a piece missing", "rm " + d + "/split/disk.003", d + "/split/disk.001",
       open_error("0000006e", d + "/split/disk.001: piece " + d +
                                  "/split/disk.003 is missing, and later pieces are there")},
      {"split raw with a piece that is not whole sectors",
       "mkdir " + d + "/odd && printf 'x' > " + d + "/odd/disk.000 && cp " + d +
           "/split/disk.001 " + d + "/odd/",
       d + "/odd/disk.000",
       open_error("0000000d",
                  d + "/odd/disk.000: piece " + d +
                      "/odd/disk.000 is not whole 512-byte sectors, and is not the last")},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    make(f.command);
    const run_result result = search(f.entry, {"/STRING:evidence"});
    EXPECT_EQ(result.err, f.expected);
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(image_formats, a_chunk_that_fails_its_checksum_fails_its_track) {
  const run_result raw_run = search(raw, {"/STRING:lorem"});
  make("mkdir " + dir.file("flip") + " && cp " + dir.file("disk.E0") + "* " + dir.file("flip"));
  // A byte in the middle of the second segment: compressed chunk data.
  const std::string segment = dir.file("flip/disk.E02");
  std::vector<unsigned char> bytes = read_file(segment);
  bytes[bytes.size() / 2] ^= 0xFF;
  write_file(segment, bytes);
  const run_result result = search(dir.file("flip/disk.E01"), {"/STRING:lorem"});
  EXPECT_EQ(result.status, 255);
  const std::size_t error_at = result.err.find("Error: 31Kb I/O at c:h:s ");
  ASSERT_NE(error_at, std::string::npos) << result.err;
  const std::string crc_error = " rc = 0x0017\n";
  ASSERT_GT(result.err.size(), crc_error.size());
  EXPECT_EQ(result.err.substr(result.err.size() - crc_error.size()), crc_error) << result.err;
  // Up to the failing track the report is the raw disk's.
  unsigned cylinder = 0, head = 0;
  ASSERT_EQ(std::sscanf(result.err.c_str() + error_at, "Error: 31Kb I/O at c:h:s %u:%u:1",
                        &cylinder, &head),
            2);
  const std::string track_prefix =
      "c:h:s " + std::to_string(cylinder) + ":" + std::to_string(head) + ":";
  std::string expected;
  for (std::size_t at = 0, end; (end = raw_run.err.find('\n', at)) != std::string::npos;
       at = end + 1) {
    const std::string line = raw_run.err.substr(at, end - at + 1);
    unsigned c = 0, h = 0;
    if (std::sscanf(line.c_str(), "Info: Found \"lorem\" at c:h:s %u:%u:", &c, &h) == 2 &&
        c * 16 + h >= cylinder * 16 + head)
      break;
    expected += line;
  }
  EXPECT_EQ(without_disk_line(result.err.substr(0, error_at)), without_disk_line(expected));
}

}  // namespace

namespace {

TEST_F(image_formats, a_fifo_among_the_files_of_an_image_is_refused_at_once) {
  const std::string d = dir.path();
  struct fifo_case {
    const char* name;
    std::string setup;  // leaves a FIFO where a file of the set belongs
    std::string entry;
    std::string fifo;
    const char* role;
  };
  const std::vector<fifo_case> cases = {
      {"a piece of a split raw image",
       "mkdir " + d + "/sf && cp " + d + "/split/* " + d + "/sf/ && rm " + d +
           "/sf/disk.003 && "
           "mkfifo " +
           d + "/sf/disk.003",
       d + "/sf/disk.001", d + "/sf/disk.003", "a piece"},
      {"a segment of an E01",
       "mkdir " + d + "/ef && cp " + d + "/disk.E0* " + d + "/ef/ && rm " + d +
           "/ef/disk.E02 && "
           "mkfifo " +
           d + "/ef/disk.E02",
       d + "/ef/disk.E01", d + "/ef/disk.E02", "a segment"},
      {"the backing file of a qcow2",
       "mkdir " + d + "/qf && qemu-img create -q -f qcow2 -b " + d + "/disk.qcow2 -F qcow2 " + d +
           "/qf/top.qcow2 && cp " + d + "/qf/top.qcow2 " + d +
           "/qf/keep.qcow2 && "
           "mkfifo " +
           d + "/qf/base.qcow2 && qemu-img rebase -u -f qcow2 -b base.qcow2 -F qcow2 " + d +
           "/qf/top.qcow2",
       d + "/qf/top.qcow2", d + "/qf/base.qcow2", "a file it builds on"},
      {"the extent of a flat VMDK",
       "mkdir " + d + "/vf && cp " + d + "/flat.vmdk " + d + "/vf/ && mkfifo " + d +
           "/vf/flat-flat.vmdk",
       d + "/vf/flat.vmdk", d + "/vf/flat-flat.vmdk", "an extent"},
  };
  for (const fifo_case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.setup);
    run_request request;
    request.args = {"/STRING:evidence"};
    request.disks = c.entry;
    request.cwd = d;
    running_program program = start_platterhunt(request);
    // Refused at once: a program that waits on the FIFO is stopped here.
    if (!wait_for_output(&program, "Error: DosPhysicalDisk", 20)) kill(program.pid, SIGKILL);
    const run_result result = finish_platterhunt(&program);
    EXPECT_EQ(result.err, kBanner + "Error: DosPhysicalDisk rc = 0x0000000f\nError: " + c.fifo +
                              ": a FIFO, which cannot be " + c.role + " of an image\n");
    EXPECT_EQ(result.status, 1);
  }
}

}  // namespace

namespace {

TEST_F(image_formats, the_format_is_the_contents_unless_the_disk_table_names_it) {
  const run_result raw_run = search(raw, {"/STRING:evidence"});
  ASSERT_EQ(raw_run.status, 0);
  // A raw disk that happens to begin as a qcow2 image does.
  image_builder odd = disk;
  odd.put(0, 0, 1, 0, "QFI\xfb");
  odd.save(dir.file("odd.img"));
  // A qcow2 image whose first header block is damaged.
  std::vector<unsigned char> bytes = read_file(dir.file("disk.qcow2"));
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  write_file(dir.file("damaged.qcow2"), bytes);
  const std::string d = dir.path();
  struct format_case {
    const char* name;
    std::string entry;
    int status;
    std::string expected;  // a line the report holds
  };
  const std::vector<format_case> cases = {
      {"a raw disk that begins as qcow2, by its content", d + "/odd.img", 1,
       "Error: DosPhysicalDisk rc = 0x0000000d\n"},
      {"the same disk named raw", d + "/odd.img@raw", 0,
       "Info: Found \"evidence\" at c:h:s 4:2:60 2 times\n"},
      {"a damaged qcow2, by its content", d + "/damaged.qcow2", 0,
       "Warning: " + d +
           "/damaged.qcow2: its name says a qcow2 image, but it does not begin as "
           "one does: searched as a raw image (name its format in the disk table, PATH@FORMAT, to "
           "be "
           "sure)\n"},
      {"the same image named qcow2", d + "/damaged.qcow2@qcow2", 1,
       "Error: " + d +
           "/damaged.qcow2: named a qcow2 image in the disk table, but it does not "
           "begin as one does (damaged, or not that format)\n"},
      {"an E01 named as one", d + "/disk.E01@E01", 0,
       "Info: Found \"evidence\" at c:h:s 4:2:60 2 times\n"},
      {"a raw disk named E01", d + "/disk.raw@e01", 1,
       "Error: " + d +
           "/disk.raw: named an E01 image in the disk table, but it does not begin "
           "as one does (damaged, or not that format)\n"},
  };
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result result = search(c.entry, {"/STRING:evidence"});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
  }
  // Named raw, the disk gives the raw disk's finds exactly.
  const run_result named = search(d + "/odd.img@raw", {"/STRING:evidence"});
  EXPECT_EQ(without_disk_line(named.err), without_disk_line(raw_run.err));
}

}  // namespace

namespace {

// /DISKS over three qcow2 images: each image's server is gone before the
// next disk is told, so none of the run's is left while it prints its last
// line.  strace records, in the order they happen, the program's lines and
// the ends of its children.
// Where the storage daemon is installed, every format's bytes come through
// it: its process serves to the end of the run, and is killed with it.  A
// daemon that refused the image would end at once (status 1), one the
// program gave up on would be ended by it (status 0), and either way the
// run would read more slowly but find the same.
TEST_F(image_formats, every_qemu_format_is_read_through_the_data_server) {
  if (!have_tool("strace")) GTEST_SKIP() << "strace is needed";
  if (access("/usr/bin/qemu-storage-daemon", X_OK) != 0)
    GTEST_SKIP() << "qemu-storage-daemon (qemu-system-common) is not installed";
  const run_result plain = search(raw, {"/STRING:evidence"});
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const auto& [name, path] = formats[i];
    if (name == "E01 in segments" || name == "split raw") continue;
    SCOPED_TRACE(name);
    const std::string log = dir.file("trace-" + std::to_string(i) + ".log");
    run_request request;
    request.args = {"/STRING:evidence"};
    request.disks = path;
    request.wrapper = {"strace", "-f", "-q", "-e", "trace=execve", "-e", "signal=none", "-o", log};
    request.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    const run_result result = run_platterhunt(request);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(without_disk_line(result.err), without_disk_line(plain.err));
    const std::vector<unsigned char> bytes = read_file(log);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string daemon, ending;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("execve(\"/usr/bin/qemu-storage-daemon\"") != std::string::npos)
        daemon = line.substr(0, line.find(' '));
      if (!daemon.empty() && line.rfind(daemon + " ", 0) == 0 &&
          line.find("+++ ") != std::string::npos)
        ending = line.substr(line.find("+++ "));
    }
    EXPECT_FALSE(daemon.empty()) << "no storage daemon was started";
    EXPECT_TRUE(ending.empty() || ending == "+++ killed by SIGKILL +++") << ending;
  }
}

TEST_F(image_formats, listing_disks_leaves_no_image_server_behind) {
  if (!have_tool("strace")) GTEST_SKIP() << "strace is needed";
  make("cp " + dir.file("disk.qcow2") + " " + dir.file("second.qcow2") + " && cp " +
       dir.file("disk.qcow2") + " " + dir.file("third.qcow2"));
  const std::string log = dir.file("trace.log");
  run_request request;
  request.args = {"/DISKS"};
  request.disks = dir.file("disk.qcow2") + ":" + dir.file("second.qcow2") + ":" +
                  dir.file("third.qcow2");
  request.wrapper = {"strace", "-f", "-q", "-e", "trace=execve,write", "-e", "signal=none",
                     "-o", log};
  request.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const run_result result = run_platterhunt(request);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<unsigned char> bytes = read_file(log);
  const std::string trace(bytes.begin(), bytes.end());
  // The servers: the processes that ran qemu-nbd, and where each ended.
  std::vector<std::string> servers;
  std::istringstream lines(trace);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // (A call that another process's interrupts is split in two: "PID
  // execve(... <unfinished ...>", then "PID <... execve resumed>) = 0",
  // the number padded with spaces.)
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& line = all[i];
    if (line.find("execve(") == std::string::npos || line.find("qemu-nbd") == std::string::npos)
      continue;
    const std::string pid = line.substr(0, line.find(' '));
    bool started = line.find(" = 0") != std::string::npos;
    for (std::size_t j = i + 1; !started && j < all.size(); ++j)
      if (all[j].rfind(pid + " ", 0) == 0 &&
          all[j].find("<... execve resumed>") != std::string::npos) {
        started = all[j].find(" = 0") != std::string::npos;
        break;
      }
    if (started) servers.push_back(pid);
  }
  // A lone image is served by one server for every two cores, two at the
  // least and four at most, where the machine has more than two cores (one
  // server per read-ahead thread).
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t per_image = cores <= 2 ? 1 : std::clamp<std::size_t>(cores / 2, 2, 4);
  ASSERT_EQ(servers.size(), 3 * per_image) << trace;
  std::size_t last_line = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].find("write(2, \"Info: Disk 3 is ") != std::string::npos) last_line = i;
  ASSERT_GT(last_line, 0u) << trace;
  // The servers of the first two disks.
  for (std::size_t s = 0; s < 2 * per_image; ++s) {
    // "PID +++ exited ..." (strace pads the number with spaces).
    std::size_t ended = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& line = all[i];
      const std::size_t rest = line.find_first_not_of(' ', servers[s].size());
      if (line.rfind(servers[s] + " ", 0) == 0 && rest != std::string::npos &&
          line.compare(rest, 4, "+++ ") == 0)
        ended = i;
    }
    EXPECT_LT(ended, last_line) << "the server of disk " << s / per_image + 1
                                << " outlived its line\n"
                                << trace;
  }
}

}  // namespace
