/*
 * Runs a file operation directly or, when the stored identity asks for a switch, in a forked child
 * that takes on that identity first. The child sends a fixed-size answer over a socket pair, with
 * the descriptor attached if there is one; the parent reads it and then reaps the child. The two
 * public wrappers pack their arguments into a request struct, which travels as an untyped context
 * and is cast back by the matching operation. The identity is shared by the whole process, so
 * set_examiner has to come before the calls it should govern.
 */
#include "base/examiner_rights.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/descriptor_passing.h"

namespace {

process_identity the_examiner = unchanged_identity();

// What the child sends back: the operation's result, and with it the
// descriptor when there is one.
struct helper_answer {
  int error;
  int has_fd;
};

void send_answer(int socket_fd, int error, int fd) {
  // has_fd announces the descriptor separately, so the receiver can tell "none was made" from "one
  // was made but did not arrive".
  const helper_answer answer{error, fd >= 0 ? 1 : 0};
  send_with_descriptor(socket_fd, &answer, sizeof answer, fd);
}

// The answer, and the descriptor that came with it; an errno value when
// the helper said nothing (it died, or could not become the examiner).
int receive_answer(int socket_fd, int* fd) {
  helper_answer answer{EIO, 0};
  int received = -1;
  const ssize_t got = receive_with_descriptor(socket_fd, &answer, sizeof answer, &received);
  const bool whole = got == static_cast<ssize_t>(sizeof answer);
  // Also the way out for a success without a descriptor, such as a directory made: it returns 0
  // and leaves the caller's `*fd` alone. A descriptor that came with a failed or short answer is
  // closed so that it does not leak.
  if (!whole || answer.error != 0 || answer.has_fd == 0) {
    if (received >= 0) close(received);
    return whole ? answer.error : EIO;
  }
  if (received < 0) return EIO;
  *fd = received;
  return 0;
}

struct open_request {
  int dir_fd;
  const char* path;
  int flags;
  mode_t mode;
};

int open_operation(const void* context, int* fd) {
  const open_request* request = static_cast<const open_request*>(context);
  *fd = openat(request->dir_fd, request->path, request->flags | O_CLOEXEC, request->mode);
  return *fd < 0 ? errno : 0;
}

struct directory_request {
  const char* path;
  mode_t mode;
};

int directory_operation(const void* context, int* fd) {
  const directory_request* request = static_cast<const directory_request*>(context);
  *fd = -1;
  return mkdir(request->path, request->mode) == 0 ? 0 : errno;
}

}  // namespace

void set_examiner(const process_identity& examiner) { the_examiner = examiner; }

const process_identity& examiner() { return the_examiner; }

int with_examiner_rights(file_operation operation, const void* context, int* fd) {
  *fd = -1;
  if (!the_examiner.switch_needed) return operation(context, fd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  const pid_t helper = fork();
  if (helper < 0) {
    const int error = errno;
    close(pair[0]);
    close(pair[1]);
    return error;
  }
  if (helper == 0) {
    close(pair[0]);
    int made = -1;
    // Only the child changes identity; the parent keeps its own rights.
    int error = become_identity(the_examiner);
    if (error == 0) error = operation(context, &made);
    send_answer(pair[1], error, error == 0 ? made : -1);
    // _exit skips the exit handlers and the flushing of stdio buffers, both of which the child has
    // copied from the parent.
    _exit(0);
  }
  // The parent gives up its copy of the child's end; otherwise a child that died without answering
  // would leave the read below waiting instead of meeting the end of the stream.
  close(pair[1]);
  const int error = receive_answer(pair[0], fd);
  close(pair[0]);
  int status = 0;
  // Reaps the helper so that no zombie remains; the result comes from its answer, not its exit
  // status.
  while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  return error;
}

int open_as_examiner(int dir_fd, const char* path, int flags, mode_t mode, int* fd) {
  const open_request request{dir_fd, path, flags, mode};
  return with_examiner_rights(open_operation, &request, fd);
}

int make_directory_as_examiner(const char* path, mode_t mode) {
  const directory_request request{path, mode};
  int fd = -1;
  return with_examiner_rights(directory_operation, &request, &fd);
}
