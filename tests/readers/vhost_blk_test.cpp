/*
 * Exports a temporary raw image through a real qemu-storage-daemon process and reads it back over
 * vhost-user. Each test writes the image, lets exported_file start the daemon and connect, passes
 * vhost_range entries to read_vhost_blk, then checks the result stored in each entry. Results are
 * preset to a value the test does not expect, so an entry the call never touched cannot pass.
 * Killing or pausing the daemon between reads produces the broken connections.
 */
#include "readers/vhost_blk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int kStallSeconds = 10;

// Tests the same absolute path that execl gets below, so a daemon installed elsewhere on PATH
// counts as missing and the tests are skipped.
bool have_storage_daemon() {
  return access("/usr/bin/qemu-storage-daemon", X_OK) == 0;
}

// A raw file exported over vhost-user by the storage daemon, and a
// connection to it.
struct exported_file {
  // Stays -1 until fork and goes back to -1 once the daemon is reaped, so end_server can run
  // twice: from a test and again from the destructor.
  pid_t pid = -1;
  vhost_blk* device = nullptr;
  std::string error;

  // The socket is bound, listening and connected before the fork. The connection waits in the
  // listen backlog until the daemon accepts it, so nothing has to poll for the daemon's start. On
  // failure device stays null and error tells why.
  explicit exported_file(const temp_dir& dir, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.file("socket").c_str());
    // Opened without SOCK_CLOEXEC because the daemon must inherit it through execl. The client end
    // has the flag, so the daemon never holds a copy of it.
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening, 1) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = "no socket";
      return;
    }
    const std::string node = "driver=raw,node-name=image,read-only=on,file.driver=file,"
                             "file.filename=" + path + ",file.read-only=on";
    // The descriptor number can be passed as text because fork and exec keep it unchanged in the
    // child.
    const std::string exported = "type=vhost-user-blk,id=data,node-name=image,addr.type=fd,"
                                 "addr.str=" + std::to_string(listening) + ",writable=off";
    pid = fork();
    if (pid == 0) {
      execl("/usr/bin/qemu-storage-daemon", "qemu-storage-daemon", "--blockdev", node.c_str(),
            "--export", exported.c_str(), static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
      // would run and flush a second time.
      _exit(127);
    }
    // With this copy closed, the daemon alone holds the listening socket. If execl fails, the
    // queued connection is then dropped instead of waiting for an accept.
    close(listening);
    device = connect_vhost_blk(client, kStallSeconds, &error);
  }
  ~exported_file() {
    close_vhost_blk(device);
    end_server();
  }
  void end_server() {
    // A pid of -1 must not reach kill, which would take it as every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaps the daemon, so it is gone and its sockets are closed when this returns.
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The value depends only on the index: byte 0 is 0, byte 1 is 239. One sector further on, each
// byte is 108 or 109 higher modulo 256, so data that lands a sector off does not match.
std::vector<unsigned char> numbered_bytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
  return bytes;
}

// Ranges of several sizes, more than the requests in flight at once, and
// pieces larger than one request: every byte lands where it belongs.
TEST(vhost_blk, reads_every_range_where_it_belongs) {
  if (!have_storage_daemon()) GTEST_SKIP() << "qemu-storage-daemon (qemu-system-common) is not installed";
  temp_dir dir;
  const std::vector<unsigned char> disk = numbered_bytes(12 << 20);
  write_file(dir.file("disk.raw"), disk);
  exported_file exported(dir, dir.file("disk.raw"));
  ASSERT_NE(exported.device, nullptr) << exported.error;
  struct wanted {
    std::uint64_t offset;
    std::size_t length;
  };
  // Offsets and lengths are multiples of 512. Some ranges overlap, such as the 2560 bytes at 1 MiB
  // inside the 3 MiB range, and two end exactly at the disk's last byte, 12 MiB.
  const std::vector<wanted> cases = {{0, 512},           {512, 3 << 20},     {7 << 20, 4096},
                                     {4 << 20, 1 << 20}, {(8 << 20) + 512, (4 << 20) - 512},
                                     {1 << 20, 2560},    {11 << 20, 1 << 20}};
  std::vector<std::vector<unsigned char>> buffers;
  std::vector<vhost_range> ranges;
  for (const wanted& w : cases) buffers.emplace_back(w.length, 0xEE);
  for (std::size_t i = 0; i < cases.size(); ++i)
    ranges.push_back(vhost_range{cases[i].offset, buffers[i].data(), cases[i].length,
                                 vhost_read::broken});
  read_vhost_blk(exported.device, ranges.data(), ranges.size(), kStallSeconds);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("range at " + std::to_string(cases[i].offset));
    EXPECT_EQ(ranges[i].result, vhost_read::ok);
    EXPECT_TRUE(std::equal(buffers[i].begin(), buffers[i].end(),
                           disk.begin() + static_cast<long>(cases[i].offset)));
  }
}

// A range the server cannot read fails on its own, the others beside it
// are read, and the connection goes on; a server that is gone breaks the
// connection at once, not after the stall time.
TEST(vhost_blk, a_failed_range_fails_alone_and_a_gone_server_breaks_the_connection) {
  if (!have_storage_daemon()) GTEST_SKIP() << "qemu-storage-daemon (qemu-system-common) is not installed";
  temp_dir dir;
  const std::vector<unsigned char> disk = numbered_bytes(2 << 20);
  write_file(dir.file("disk.raw"), disk);
  exported_file exported(dir, dir.file("disk.raw"));
  ASSERT_NE(exported.device, nullptr) << exported.error;
  std::vector<unsigned char> before(4096), past_end(4096), after(4096);
  // The disk ends at 2 MiB, so the middle range at 4 MiB lies wholly past it, between two that can
  // be read.
  vhost_range ranges[] = {{0, before.data(), before.size(), vhost_read::broken},
                          {4 << 20, past_end.data(), past_end.size(), vhost_read::broken},
                          {1 << 20, after.data(), after.size(), vhost_read::broken}};
  read_vhost_blk(exported.device, ranges, 3, kStallSeconds);
  EXPECT_EQ(ranges[0].result, vhost_read::ok);
  EXPECT_EQ(ranges[1].result, vhost_read::failed);
  EXPECT_EQ(ranges[2].result, vhost_read::ok);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), disk.begin() + (1 << 20)));

  vhost_range again{512, before.data(), 512, vhost_read::broken};
  read_vhost_blk(exported.device, &again, 1, kStallSeconds);
  EXPECT_EQ(again.result, vhost_read::ok);

  exported.end_server();
  const auto start = std::chrono::steady_clock::now();
  vhost_range gone{0, before.data(), 4096, vhost_read::ok};
  read_vhost_blk(exported.device, &gone, 1, kStallSeconds);
  EXPECT_EQ(gone.result, vhost_read::broken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kStallSeconds));
}

// A daemon that stops answering (stopped, hung on an image) breaks the
// connection once nothing has moved for the stall time, and no later.
TEST(vhost_blk, a_daemon_that_stops_answering_breaks_the_connection_after_the_stall_time) {
  if (!have_storage_daemon()) GTEST_SKIP() << "qemu-storage-daemon (qemu-system-common) is not installed";
  temp_dir dir;
  write_file(dir.file("disk.raw"), numbered_bytes(1 << 20));
  exported_file exported(dir, dir.file("disk.raw"));
  ASSERT_NE(exported.device, nullptr) << exported.error;
  std::vector<unsigned char> bytes(4096);
  // A stopped process keeps its sockets open, so the client sees silence and no hang-up; only the
  // stall time can end the read.
  kill(exported.pid, SIGSTOP);
  constexpr int kShortStall = 2;
  const auto start = std::chrono::steady_clock::now();
  vhost_range stopped{0, bytes.data(), bytes.size(), vhost_read::ok};
  read_vhost_blk(exported.device, &stopped, 1, kShortStall);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stopped.result, vhost_read::broken);
  // The lower bound shows that the call really waited; the upper one leaves 5 seconds for a slow
  // machine.
  EXPECT_GE(waited, std::chrono::seconds(kShortStall));
  EXPECT_LT(waited, std::chrono::seconds(kShortStall + 5));
  // Nothing more is asked of it.
  kill(exported.pid, SIGCONT);
  // The daemon runs again here, yet the read must still fail: a connection once broken stays
  // broken.
  vhost_range after{0, bytes.data(), bytes.size(), vhost_read::ok};
  read_vhost_blk(exported.device, &after, 1, kShortStall);
  EXPECT_EQ(after.result, vhost_read::broken);
}

}  // namespace
