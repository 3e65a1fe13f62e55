/*
 * Passes an open temporary file between the two ends of a Unix socket pair in one process, then
 * sends bytes alone, then sends to a closed end.
 */
#include "base/descriptor_passing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct received {
  ssize_t bytes = -1;
  char text[16] = {};
  int fd = -1;
};

received receive_one(int socket) {
  received got;
  // At most 15 of the 16 zeroed bytes are offered, so the text stays terminated for EXPECT_STREQ.
  got.bytes = receive_with_descriptor(socket, got.text, sizeof got.text - 1, &got.fd);
  return got;
}

TEST(descriptor_passing, the_message_arrives_with_the_file_it_carries_or_alone) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  char name[] = "/tmp/platterhunt-passing-XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive without its name, so a failed ASSERT leaves nothing
  // in /tmp.
  unlink(name);

  // A stream socket keeps no message boundaries, so each send is received before the next.
  ASSERT_EQ(send_with_descriptor(ends[0], "with", 4, file), 4);
  const received with = receive_one(ends[1]);
  EXPECT_EQ(with.bytes, 4);
  EXPECT_STREQ(with.text, "with");
  ASSERT_GE(with.fd, 0);
  struct stat sent_file{}, arrived{};
  ASSERT_EQ(fstat(file, &sent_file), 0);
  ASSERT_EQ(fstat(with.fd, &arrived), 0);
  EXPECT_EQ(arrived.st_ino, sent_file.st_ino);
  EXPECT_EQ(arrived.st_dev, sent_file.st_dev);
  EXPECT_NE(with.fd, file);

  ASSERT_EQ(send_with_descriptor(ends[0], "alone", 5, -1), 5);
  const received alone = receive_one(ends[1]);
  EXPECT_EQ(alone.bytes, 5);
  EXPECT_STREQ(alone.text, "alone");
  EXPECT_EQ(alone.fd, -1);

  // A peer that has gone fails the send; no signal ends this process.
  close(ends[1]);
  errno = 0;
  EXPECT_EQ(send_with_descriptor(ends[0], "gone", 4, file), -1);
  EXPECT_EQ(errno, EPIPE);
  for (int fd : {ends[0], file, with.fd}) close(fd);
}

}  // namespace
