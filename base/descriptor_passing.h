// Handing an open descriptor to another process over a Unix socket, with
// the bytes of a message (SCM_RIGHTS).
#ifndef PLATTERHUNT_BASE_DESCRIPTOR_PASSING_H_
#define PLATTERHUNT_BASE_DESCRIPTOR_PASSING_H_

#include <sys/types.h>

#include <cstddef>

// Sends `length` bytes in one message, with `fd` attached unless it is
// negative; sendmsg's result (a broken connection fails with EPIPE, never
// a SIGPIPE).  Only system calls: it may run in a child between fork and
// exit.
ssize_t send_with_descriptor(int socket, const void* bytes, std::size_t length, int fd);

// Receives one message of at most `length` bytes and the descriptor that
// came with it, close-on-exec, into `*fd` (-1 when none came); recvmsg's
// result.
ssize_t receive_with_descriptor(int socket, void* bytes, std::size_t length, int* fd);

#endif  // PLATTERHUNT_BASE_DESCRIPTOR_PASSING_H_
