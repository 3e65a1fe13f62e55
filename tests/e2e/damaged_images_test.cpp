// Damaged and layered virtual-machine images, made from one small sound disk
// by a few targeted changes each, through the real binary.  Each outcome is
// judged against what QEMU's own tool reads from the same file: where
// `qemu-img convert` reads the image, the search gives exactly the finds of
// the disk it reads; where the image does not hold together, the search is
// refused or fails, and no find it reports is one the sound disk lacks
// (QEMU reads some damaged images that `qemu-img check` calls corrupt, as
// zeros where a table points outside the file: those are refused).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

// 4 MiB (8 cylinders of 16 heads) with "evidence" in every 64 KiB cluster,
// at a place of its own, so that a cluster read from the wrong place or
// lost shows as a changed or missing find.
image_builder sound_disk() {
  image_builder image(8, 16, 63);
  for (std::size_t cluster = 0; cluster < image.bytes.size() / 65536; ++cluster) {
    const std::size_t at = cluster * 65536 + 1000 + cluster * 37;
    std::memcpy(image.bytes.data() + at, "evidence", 8);
  }
  return image;
}

std::uint64_t big_endian(const std::vector<unsigned char>& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
  return value;
}

void put_big_endian(std::vector<unsigned char>* bytes, std::size_t at, int count,
                    std::uint64_t value) {
  for (int i = count - 1; i >= 0; --i, value >>= 8)
    (*bytes)[at + i] = static_cast<unsigned char>(value);
}

void put_little_endian(std::vector<unsigned char>* bytes, std::size_t at, int count,
                       std::uint64_t value) {
  for (int i = 0; i < count; ++i, value >>= 8) (*bytes)[at + i] = static_cast<unsigned char>(value);
}

// CRC-32C, as VHDX checksums its headers and region tables.
std::uint32_t crc32c(const unsigned char* bytes, std::size_t length) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The "Info: Found" lines of a report.
std::set<std::string> finds_of(const std::string& err) {
  std::set<std::string> finds;
  std::size_t at = 0;
  while ((at = err.find("Info: Found", at)) != std::string::npos) {
    const std::size_t end = err.find('\n', at);
    finds.insert(err.substr(at, end - at));
    at = end;
  }
  return finds;
}

class damaged_images : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qemu-img", "qemu-io", "qemu-nbd"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is needed (package qemu-utils)";
    disk = sound_disk();
    disk.save(dir.file("disk.raw"));
    make("qemu-img convert -O qcow2 disk.raw disk.qcow2");
  }

  void make(const std::string& command) {
    std::string output;
    ASSERT_EQ(run_shell("cd " + dir.path() + " && " + command + " 2>&1", &output), 0)
        << command << "\n"
        << output;
  }

  run_result search(const std::string& disk_path) {
    run_request request;
    request.args = {"/STRING:evidence"};
    request.disks = disk_path;
    request.cwd = dir.path();
    return run_platterhunt(request);
  }

  // What QEMU reads from `name`, as a raw file beside it; false when it
  // cannot read the image.
  bool qemu_reads(const std::string& name, std::string* raw) {
    *raw = dir.file(name + ".qemu-read");
    return run_shell("cd " + dir.path() + " && qemu-img convert -O raw " + name + " " + *raw +
                     " >/dev/null 2>&1") == 0;
  }

  // Where QEMU's own reading of `name` from the start, one request at a
  // time, first fails (the byte its message names), with what it read
  // before in `*raw`; false when it reads the whole image.
  bool qemu_fails_at(const std::string& name, std::uint64_t* offset, std::string* raw) {
    *raw = dir.file(name + ".qemu-read");
    std::string output;
    if (run_shell("cd " + dir.path() + " && qemu-img convert -m 1 -O raw " + name + " " + *raw +
                      " 2>&1",
                  &output) == 0)
      return false;
    const std::string marker = "error while reading at byte ";
    const std::size_t at = output.find(marker);
    EXPECT_NE(at, std::string::npos) << output;
    if (at == std::string::npos) return false;
    *offset = std::stoull(output.substr(at + marker.size()));
    return true;
  }

  // Whether `qemu-img check` finds the image corrupt (status 2) or cannot
  // check it at all (1); leaks alone (3) and formats it has no check for
  // (63) are not damage.
  bool qemu_finds_damage(const std::string& name) {
    const int status =
        run_shell("cd " + dir.path() + " && qemu-img check " + name + " >/dev/null 2>&1");
    return status == 1 || status == 2;
  }

  // A search of a qcow2 overlay of 16 GiB on the disk, mostly unallocated:
  // large enough that the run is still reading when it is looked at.
  running_program start_on_a_long_overlay() {
    make("qemu-img create -q -f qcow2 -b disk.qcow2 -F qcow2 long.qcow2 16G");
    run_request request;
    request.args = {"/STRING:evidence"};
    request.disks = dir.file("long.qcow2");
    request.cwd = dir.path();
    return start_platterhunt(request);
  }

  temp_dir dir;
  image_builder disk{1, 1, 1};
};

enum class outcome {
  as_qemu_reads,   // qemu-img reads it: the same finds, status 0
  refused,         // refused at the open, 0x0d, with `words` in the report,
                   // where qemu-img cannot read it or its check finds it corrupt
  fails_on_a_read,  // a track fails; every find before it is the sound disk's
  // the track that holds the first byte QEMU cannot read fails, and every
  // find before it is there
  fails_where_qemu_fails
};

// The cylinder and head of a report line ("... at c:h:s 3:7:12 ..."), as
// one track number of a disk of 16 heads.
std::uint64_t track_of(const std::string& line) {
  const std::size_t at = line.find("c:h:s ");
  unsigned cylinder = 0, head = 0;
  std::sscanf(line.c_str() + at, "c:h:s %u:%u", &cylinder, &head);
  return std::uint64_t{cylinder} * 16 + head;
}

struct damage {
  const char* name;
  std::string make;  // shell commands in the test directory, or ""
  void (*mutate)(const std::string& dir);
  std::string entry;
  outcome expected;
  std::string words;
};

std::vector<unsigned char> load(const std::string& path) { return read_file(path); }

TEST_F(damaged_images, each_is_read_as_qemu_reads_it_or_refused_never_with_a_wrong_find) {
  const run_result sound = search(dir.file("disk.raw"));
  ASSERT_EQ(sound.status, 0) << sound.err;
  const std::set<std::string> sound_finds = finds_of(sound.err);
  ASSERT_EQ(sound_finds.size(), disk.bytes.size() / 65536) << sound.err;

  const std::vector<damage> cases = {
      // An overlay that holds clusters 0-2 and 4-7 of its own (other words
      // there), cluster 3 from its backing file: one read spans all three.
      {"a qcow2 overlay with an unallocated cluster between its own",
       "cp disk.raw changed.raw && printf 'EVIDENCE-over' | dd of=changed.raw bs=1 seek=5000 "
       "conv=notrunc status=none && printf 'xxxxxxxx' | dd of=changed.raw bs=1 seek=$((65536*2+"
       "1074)) conv=notrunc status=none && printf 'evidence' | dd of=changed.raw bs=1 "
       "seek=$((65536*5+9)) conv=notrunc status=none && printf 'evidence' | dd of=changed.raw "
       "bs=1 seek=$((65536*7+3)) conv=notrunc status=none && qemu-img convert -O qcow2 -B "
       "disk.qcow2 -F qcow2 changed.raw overlay.qcow2",
       nullptr, "overlay.qcow2", outcome::as_qemu_reads, ""},
      // A backing file of 1 MiB under an overlay of 4 MiB, written beyond
      // the backing file's end.
      {"a qcow2 overlay on a smaller backing file",
       "head -c 1048576 disk.raw > small.raw && qemu-img convert -O qcow2 small.raw small.qcow2 "
       "&& qemu-img create -q -f qcow2 -b small.qcow2 -F qcow2 big.qcow2 4M && printf "
       "'evidence' > word && qemu-io -c 'write -s word 2097152 8' -c 'write -s word 512 8' "
       "big.qcow2 >/dev/null",
       nullptr, "big.qcow2", outcome::as_qemu_reads, ""},
      {"a qcow2 overlay on a raw backing file",
       "qemu-img create -q -f qcow2 -b disk.raw -F raw onraw.qcow2 && printf 'evidence' > word "
       "&& qemu-io -c 'write -s word 70000 8' onraw.qcow2 >/dev/null",
       nullptr, "onraw.qcow2", outcome::as_qemu_reads, ""},
      {"a VMDK snapshot on its parent",
       "qemu-img convert -O vmdk disk.raw parent.vmdk && qemu-img create -q -f vmdk -b "
       "parent.vmdk -F vmdk child.vmdk && printf 'evidence' > word && qemu-io -c 'write -s word "
       "1048576 8' -c 'write -z 0 65536' child.vmdk >/dev/null",
       nullptr, "child.vmdk", outcome::as_qemu_reads, ""},
      {"a VMDK split into sparse extents",
       "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse disk.raw split.vmdk", nullptr,
       "split.vmdk", outcome::as_qemu_reads, ""},
      {"a VHDX of 256 MiB blocks",
       "qemu-img convert -O vhdx -o block_size=268435456 disk.raw "
       "big-blocks.vhdx",
       nullptr, "big-blocks.vhdx", outcome::as_qemu_reads, ""},
      // The embedded descriptor of a sparse VMDK says 2 MiB, its header 4:
      // the header is what the extent holds.
      {"a VMDK whose descriptor says less than its header",
       "qemu-img convert -O vmdk disk.raw short-desc.vmdk",
       [](const std::string& d) {
         std::vector<unsigned char> bytes = load(d + "/short-desc.vmdk");
         const std::string text(bytes.begin(), bytes.end());
         const std::size_t at = text.find("RW 8064 SPARSE");
         ASSERT_NE(at, std::string::npos);
         std::memcpy(bytes.data() + at, "RW 4032 SPARSE", 14);
         write_file(d + "/short-desc.vmdk", bytes);
       },
       "short-desc.vmdk", outcome::as_qemu_reads, ""},
      {"a qcow2 whose L1 table lies beyond the file", "cp disk.qcow2 far-l1.qcow2",
       [](const std::string& d) {
         std::vector<unsigned char> bytes = load(d + "/far-l1.qcow2");
         put_big_endian(&bytes, 40, 8, 0x40000000000ull);
         write_file(d + "/far-l1.qcow2", bytes);
       },
       "far-l1.qcow2", outcome::refused, "its L1 table lies outside the file"},
      {"a qcow2 with an L2 entry off its cluster boundary", "cp disk.qcow2 unaligned.qcow2",
       [](const std::string& d) {
         std::vector<unsigned char> bytes = load(d + "/unaligned.qcow2");
         const std::uint64_t l1 = big_endian(bytes, 40, 8);
         const std::uint64_t l2 = big_endian(bytes, l1, 8) & 0x00fffffffffffe00ull;
         const std::uint64_t entry = big_endian(bytes, l2 + 8, 8);
         put_big_endian(&bytes, l2 + 8, 8, entry + 512);
         write_file(d + "/unaligned.qcow2", bytes);
       },
       "unaligned.qcow2", outcome::refused, "a data cluster is not on a cluster boundary"},
      // A dynamic VHD whose footer (both copies) claims 2 GiB, its
      // checksum left as it was.
      {"a VHD whose footer fails its checksum",
       "qemu-img convert -O vpc -o subformat=dynamic disk.raw claims.vhd",
       [](const std::string& d) {
         std::vector<unsigned char> bytes = load(d + "/claims.vhd");
         put_big_endian(&bytes, 48, 8, 2ull << 30);
         put_big_endian(&bytes, bytes.size() - 512 + 48, 8, 2ull << 30);
         write_file(d + "/claims.vhd", bytes);
       },
       "claims.vhd", outcome::refused, "its footer fails its checksum"},
      // Both copies of the region table give the metadata region 4 GB, their
      // checksums made good again.
      {"a VHDX whose metadata region claims 4 GB", "qemu-img convert -O vhdx disk.raw meta.vhdx",
       [](const std::string& d) {
         std::vector<unsigned char> bytes = load(d + "/meta.vhdx");
         const unsigned char metadata_guid[16] = {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b,
                                                  0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
         for (std::size_t table : {0x30000u, 0x40000u}) {
           ASSERT_EQ(std::memcmp(bytes.data() + table, "regi", 4), 0);
           for (std::size_t entry = table + 16; entry < table + 16 + 32 * 8; entry += 32)
             if (std::memcmp(bytes.data() + entry, metadata_guid, 16) == 0)
               put_little_endian(&bytes, entry + 24, 4, 0xfff00000u);
           put_little_endian(&bytes, table + 4, 4, 0);
           put_little_endian(&bytes, table + 4, 4, crc32c(bytes.data() + table, 65536));
         }
         write_file(d + "/meta.vhdx", bytes);
       },
       "meta.vhdx", outcome::refused, "overlaps with region"},
      {"a stream-optimized VMDK cut short",
       "qemu-img convert -O vmdk -o subformat=streamOptimized disk.raw stream.vmdk && truncate "
       "-s $(( $(stat -c %s stream.vmdk) / 2 )) stream.vmdk",
       nullptr, "stream.vmdk", outcome::fails_where_qemu_fails, ""},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.make);
    if (c.mutate != nullptr) c.mutate(dir.path());
    if (HasFatalFailure()) return;
    std::string qemu_raw;
    const bool qemu_ok = qemu_reads(c.entry, &qemu_raw);
    const run_result result = search(dir.file(c.entry));
    if (c.expected != outcome::as_qemu_reads) {
      for (const std::string& find : finds_of(result.err))
        EXPECT_TRUE(sound_finds.count(find)) << "a find the sound disk lacks: " << find;
    }
    switch (c.expected) {
      case outcome::as_qemu_reads: {
        ASSERT_TRUE(qemu_ok) << "qemu-img does not read it";
        const run_result truth = search(qemu_raw);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(without_disk_line(result.err), without_disk_line(truth.err));
        break;
      }
      case outcome::refused:
        EXPECT_TRUE(!qemu_ok || qemu_finds_damage(c.entry)) << "qemu-img finds no fault in it";
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("Error: DosPhysicalDisk rc = 0x0000000d\n"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.words), std::string::npos) << result.err;
        break;
      case outcome::fails_on_a_read:
        EXPECT_FALSE(qemu_ok) << "qemu-img reads it whole";
        EXPECT_NE(result.status, 0) << result.err;
        EXPECT_LT(finds_of(result.err).size(), sound_finds.size()) << result.err;
        break;
      case outcome::fails_where_qemu_fails: {
        std::uint64_t first_bad = 0;
        std::string partial;
        ASSERT_TRUE(qemu_fails_at(c.entry, &first_bad, &partial)) << "qemu-img reads it whole";
        const std::uint64_t bad_track = first_bad / (63 * 512);
        char failure[96];
        std::snprintf(failure, sizeof failure, "Error: 31Kb I/O at c:h:s %u:%u:1 failed",
                      static_cast<unsigned>(bad_track / 16), static_cast<unsigned>(bad_track % 16));
        EXPECT_NE(result.err.find(failure), std::string::npos) << failure << "\n" << result.err;
        std::set<std::string> before;
        for (const std::string& find : finds_of(search(partial).err))
          if (track_of(find) < bad_track) before.insert(find);
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(finds_of(result.err), before);
        break;
      }
    }
  }
}

bool alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("State:", 0) == 0) return line.find("Z (zombie)") == std::string::npos;
  return false;
}

// A run killed with SIGKILL takes its image servers with it: nothing of it
// keeps reading the image.
TEST_F(damaged_images, the_image_servers_end_when_the_run_is_killed) {
  running_program program = start_on_a_long_overlay();
  ASSERT_TRUE(wait_for_output(&program, "Info: Reading tracks", 20)) << "the search never began";
  const std::vector<int> servers = child_processes(program.pid, "qemu-nbd");
  ASSERT_EQ(servers.size(), 2u) << "one server for the overlay, one for its backing file";
  for (int server : servers) EXPECT_TRUE(alive(server));
  kill(program.pid, SIGKILL);
  int kill_signal = 0;
  finish_platterhunt(&program, &kill_signal);
  EXPECT_EQ(kill_signal, SIGKILL);
  for (int server : servers) {
    for (int i = 0; i < 100 && alive(server); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(server)) << "server " << server << " outlived the run";
  }
}

// A server that stops answering (here: stopped by a signal) fails the
// track it was reading with a read fault once it has made no progress for
// 30 seconds: the run ends with an error, never waits for ever.
TEST_F(damaged_images, a_server_that_stops_answering_fails_the_track) {
  running_program program = start_on_a_long_overlay();
  ASSERT_TRUE(wait_for_output(&program, "Info: Found", 20)) << program.err;
  const std::vector<int> servers = child_processes(program.pid, "qemu-nbd");
  ASSERT_FALSE(servers.empty());
  for (int server : servers) kill(server, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_output(&program, "failed rc = 0x001e\n", 90)) << program.err;
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const run_result result = finish_platterhunt(&program);
  EXPECT_GE(waited, 25.0);
  EXPECT_NE(result.status, 0);
  for (int server : servers) kill(server, SIGKILL);
}

}  // namespace
