/*
 * One half runs in a forked child, confining it and carrying its results up a descriptor; the
 * other lets the parent measure silence and put the wait status into words. In the child,
 * enter_bounded_child stops at the first step that reports an error, leaving the later limits
 * unset. A stall_timer has to be started before it is asked.
 */
#include "base/bounded_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool kept(const child_bounds& bounds, int fd) {
  for (int i = 0; i < bounds.keep_count; ++i)
    if (bounds.keep[i] == fd) return true;
  return false;
}

// Closes every descriptor from 3 up that is not kept: the gaps between the
// kept ones, in order.
void close_all_but_kept(const child_bounds& bounds) {
  // Kept descriptors may be listed in any order, and those below 3 are passed over. With 5 and 3
  // kept, the first pass finds 3 and closes nothing, the second finds 5 and closes 4, and the last
  // call closes 6 and up.
  unsigned from = 3;
  for (;;) {
    // The lowest kept descriptor at or above `from`.
    int next = -1;
    for (int i = 0; i < bounds.keep_count; ++i)
      if (bounds.keep[i] >= static_cast<int>(from) && (next < 0 || bounds.keep[i] < next))
        next = bounds.keep[i];
    if (next < 0) break;
    if (static_cast<unsigned>(next) > from)
      syscall(SYS_close_range, from, static_cast<unsigned>(next) - 1, 0u);
    from = static_cast<unsigned>(next) + 1;
    while (kept(bounds, static_cast<int>(from))) ++from;
  }
  syscall(SYS_close_range, from, ~0u, 0u);
}

// The address space this process holds, in bytes, from /proc/self/statm
// (its first number, in pages); 0 when it cannot be read.  Only system
// calls, no allocation.
std::uint64_t address_space_held() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  std::uint64_t pages = 0;
  // Stops at the first byte that is no digit, so of "2560 410" only 2560 counts: 10485760 bytes
  // with pages of 4096.
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return pages * static_cast<std::uint64_t>(getpagesize());
}

}  // namespace

int enter_bounded_child(const child_bounds& bounds, pid_t parent) {
  if (bounds.keep != nullptr) close_all_but_kept(bounds);
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return errno;
  if (const int error = become_identity(bounds.identity)) return error;
  // After the change of identity, which clears it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // Asked after the prctl call: a parent that died before that call triggers no signal, and only
  // the changed parent id tells.
  if (getppid() != parent) return ESRCH;  // the parent is gone already
  if (bounds.address_space_bytes > 0) {
    const std::uint64_t cap =
        bounds.address_space_bytes + (bounds.beyond_inherited ? address_space_held() : 0);
    // Soft and hard limit are equal, so an unprivileged child cannot raise its cap again.
    const rlimit memory{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
    if (setrlimit(RLIMIT_AS, &memory) != 0) return errno;
  }
  return 0;
}

int silence_standard_streams() {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno;
  for (int fd = 0; fd <= 2; ++fd)
    if (dup2(null_fd, fd) < 0) return errno;
  // A number from 0 to 2 means that stream was closed beforehand, and closing it now would undo
  // the redirection.
  if (null_fd > 2) close(null_fd);
  return 0;
}

void start_stall_timer(stall_timer* timer, int seconds) {
  timer->seconds = seconds;
  timer->last_progress = std::chrono::steady_clock::now();
}

void note_progress(stall_timer* timer) { timer->last_progress = std::chrono::steady_clock::now(); }

bool stalled(const stall_timer& timer) { return milliseconds_until_stalled(timer) == 0; }

int milliseconds_until_stalled(const stall_timer& timer) {
  const auto waited = std::chrono::steady_clock::now() - timer.last_progress;
  const auto left = std::chrono::seconds(timer.seconds) - waited;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // Less than a millisecond would truncate to 0, which stalled() takes for the end, so 0.4 ms
  // gives 1.
  return milliseconds < 1 ? 1 : static_cast<int>(milliseconds);
}

void send_to_parent(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = write(fd, at, left);
    if (wrote < 0 && errno == EINTR) continue;
    // _exit skips the exit handlers and unflushed stdio buffers inherited from the parent at the
    // fork.
    if (wrote <= 0) _exit(3);  // the parent is gone
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

std::string how_child_ended(int status, const std::string& otherwise) {
  if (WIFSIGNALED(status))
    return std::string("it was ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "it ended with status " + std::to_string(WEXITSTATUS(status));
  return otherwise;
}
