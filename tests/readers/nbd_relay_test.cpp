// The read-only NBD relay, spoken to as a client speaks to it: the fixed
// newstyle handshake, reads within and beyond the file, and what it refuses
// (writes, reads too large or past the end, a client that breaks the
// protocol).
#include "readers/nbd_relay.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "support/test_support.h"

namespace {

constexpr std::uint64_t kOptionMagic = 0x49484156454f5054ull;
constexpr std::uint64_t kReplyMagic = 0x3e889045565a9ull;
constexpr std::uint32_t kRequestMagic = 0x25609513u;
constexpr std::uint32_t kOptGo = 7;
constexpr std::uint32_t kRepAck = 1, kRepInfo = 3;

void put(std::string* out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>(value >> shift));
}

bool send_text(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Exactly `length` bytes, or fewer when the relay closes the connection.
std::string receive(int fd, std::size_t length) {
  std::string out;
  char buffer[4096];
  while (out.size() < length) {
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, length - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::uint64_t number(const std::string& bytes, std::size_t at, int length) {
  return big_endian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, length);
}

// A relay of one file of `content`, and the client's end of it.
class relay_test : public ::testing::Test {
 protected:
  void start(const std::string& content) {
    write_file(dir.file("image"), std::vector<unsigned char>(content.begin(), content.end()));
    file = open(dir.file("image").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    std::vector<int> peers;
    std::string error;
    relay = start_nbd_relay({file}, {content.size()}, &peers, &error);
    ASSERT_NE(relay, nullptr) << error;
    ASSERT_EQ(peers.size(), 1u);
    client = peers[0];
  }
  void TearDown() override {
    if (client >= 0) close(client);
    stop_nbd_relay(relay);
    if (file >= 0) close(file);
  }

  // The handshake up to transmission; the export's size and flags.
  void go(std::uint64_t* size, std::uint16_t* flags, std::uint32_t* max_read) {
    const std::string hello = receive(client, 18);
    ASSERT_EQ(hello.size(), 18u);
    EXPECT_EQ(hello.substr(0, 8), "NBDMAGIC");
    EXPECT_EQ(number(hello, 8, 8), kOptionMagic);
    EXPECT_EQ(number(hello, 16, 2) & 1, 1u);  // fixed newstyle
    std::string out;
    put(&out, 3, 4);  // client: fixed newstyle, no zeroes
    put(&out, kOptionMagic, 8);
    put(&out, kOptGo, 4);
    put(&out, 4 + 0 + 2 + 2, 4);
    put(&out, 0, 4);  // export name: ""
    put(&out, 1, 2);  // one information request: block sizes
    put(&out, 3, 2);
    ASSERT_TRUE(send_text(client, out));
    for (;;) {
      const std::string reply = receive(client, 20);
      ASSERT_EQ(reply.size(), 20u);
      ASSERT_EQ(number(reply, 0, 8), kReplyMagic);
      EXPECT_EQ(number(reply, 8, 4), kOptGo);
      const std::uint32_t type = static_cast<std::uint32_t>(number(reply, 12, 4));
      const std::string data = receive(client, number(reply, 16, 4));
      if (type == kRepAck) return;
      ASSERT_EQ(type, kRepInfo);
      if (number(data, 0, 2) == 0) {
        *size = number(data, 2, 8);
        *flags = static_cast<std::uint16_t>(number(data, 10, 2));
      } else if (number(data, 0, 2) == 3) {
        *max_read = static_cast<std::uint32_t>(number(data, 10, 4));
      }
    }
  }

  // A request, and the error of its reply; its data in `*data`.
  std::uint32_t request(std::uint16_t type, std::uint64_t offset, std::uint32_t length,
                        std::string* data) {
    std::string out;
    put(&out, kRequestMagic, 4);
    put(&out, 0, 2);
    put(&out, type, 2);
    put(&out, 0x1234, 8);
    put(&out, offset, 8);
    put(&out, length, 4);
    if (!send_text(client, out)) return 0xFFFFFFFF;
    const std::string reply = receive(client, 16);
    if (reply.size() != 16) return 0xFFFFFFFF;
    EXPECT_EQ(number(reply, 8, 8), 0x1234u);
    const std::uint32_t error = static_cast<std::uint32_t>(number(reply, 4, 4));
    if (error == 0 && data != nullptr) *data = receive(client, length);
    return error;
  }

  temp_dir dir;
  int file = -1;
  int client = -1;
  nbd_relay* relay = nullptr;
};

TEST_F(relay_test, serves_the_file_read_only_to_whole_sectors) {
  std::string content(1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 1);
  start(content);
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t max_read = 0;
  go(&size, &flags, &max_read);
  EXPECT_EQ(size, 1024u);            // whole sectors
  EXPECT_EQ(flags & 2, 2);           // read-only
  EXPECT_EQ(max_read, kRelayMaxRead);
  std::string data;
  ASSERT_EQ(request(0, 10, 100, &data), 0u);
  EXPECT_EQ(data, content.substr(10, 100));
  // The tail past the file's end reads as zeros.
  ASSERT_EQ(request(0, 512, 512, &data), 0u);
  EXPECT_EQ(data, content.substr(512) + std::string(24, '\0'));
}

TEST_F(relay_test, refuses_what_a_read_only_export_of_this_size_cannot_do) {
  start(std::string(4096, 'x'));
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t max_read = 0;
  go(&size, &flags, &max_read);
  constexpr std::uint32_t kInvalid = 22, kPermission = 1;
  EXPECT_EQ(request(0, 4000, 200, nullptr), kInvalid);                // past the end
  EXPECT_EQ(request(0, ~0ull - 10, 100, nullptr), kInvalid);          // offset wraps
  EXPECT_EQ(request(0, 0, kRelayMaxRead + 1, nullptr), kInvalid);     // too large
  std::string data;
  EXPECT_EQ(request(0, 0, 16, &data), 0u);                            // still serving
  EXPECT_EQ(request(1, 0, 16, nullptr), kPermission);                 // a write
  // ... after which the connection is over.
  EXPECT_EQ(request(0, 0, 16, nullptr), 0xFFFFFFFFu);
}

// Reads of every alignment and size up to the largest, each the file's own
// bytes, whichever way the relay moves them (through a pipe, or copied).
TEST_F(relay_test, every_read_is_the_files_bytes) {
  std::string content(6u << 20, '\0');
  std::uint32_t state = 2026;
  for (char& c : content) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 23);
  start(content);
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t max_read = 0;
  go(&size, &flags, &max_read);
  const struct {
    std::uint64_t offset;
    std::uint32_t length;
  } reads[] = {
      {0, 512},                  {4096, 1u << 20},        {512, 1u << 20},  // a page more
      {4095, 2},                 {0, kRelayMaxRead},       {1536, kRelayMaxRead},
      {(6u << 20) - 512, 512},   {3u << 20, 65536},        {100, 1},
  };
  for (const auto& read : reads) {
    std::string data;
    ASSERT_EQ(request(0, read.offset, read.length, &data), 0u) << read.offset;
    EXPECT_TRUE(data == content.substr(read.offset, read.length))
        << "at " << read.offset << ", " << read.length << " bytes";
  }
}

// A file that stops giving bytes where it should have them (cut short
// after it was opened): that read is an I/O error, and the connection
// still serves the reads that can be done.
TEST_F(relay_test, a_read_that_fails_is_an_error_and_serving_goes_on) {
  start(std::string(2u << 20, 'y'));
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t max_read = 0;
  go(&size, &flags, &max_read);
  ASSERT_EQ(truncate(dir.file("image").c_str(), 1u << 20), 0);
  constexpr std::uint32_t kIo = 5;
  EXPECT_EQ(request(0, 1u << 20, 4096, nullptr), kIo);
  EXPECT_EQ(request(0, (1u << 20) - 4096, 1u << 20, nullptr), kIo);
  std::string data;
  ASSERT_EQ(request(0, 0, 65536, &data), 0u);
  EXPECT_EQ(data, std::string(65536, 'y'));
}

// A client that goes away while its read is being sent ends that
// connection only, not the process that serves it.
TEST_F(relay_test, a_client_gone_mid_reply_ends_only_its_connection) {
  start(std::string(1u << 20, 'z'));
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint32_t max_read = 0;
  go(&size, &flags, &max_read);
  std::string out;
  put(&out, kRequestMagic, 4);
  put(&out, 0, 2);
  put(&out, 0, 2);
  put(&out, 1, 8);
  put(&out, 0, 8);
  put(&out, 1u << 20, 4);
  ASSERT_TRUE(send_text(client, out));
  const std::string reply = receive(client, 16);  // the reply has started
  ASSERT_EQ(reply.size(), 16u);
  ASSERT_EQ(number(reply, 4, 4), 0u);
  close(client);
  client = -1;
  // Joins the thread that was sending: the signal a lost connection
  // raises would end this test's process here.
  stop_nbd_relay(relay);
  relay = nullptr;
}

TEST_F(relay_test, a_client_that_breaks_the_handshake_is_dropped) {
  start(std::string(512, 'x'));
  ASSERT_EQ(receive(client, 18).size(), 18u);
  std::string out;
  put(&out, 3, 4);
  put(&out, 0x1122334455667788ull, 8);  // not the option magic
  put(&out, kOptGo, 4);
  put(&out, 0, 4);
  ASSERT_TRUE(send_text(client, out));
  EXPECT_EQ(receive(client, 1), "");
}

}  // namespace
