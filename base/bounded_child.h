// A child process that parses what a disk holds (the walk of the file
// systems, the image server): whatever the disk makes it do, it can crash
// or hang only itself.  It runs without root (base/identity.h), with a cap
// on its address space and no core dumps, keeps only the descriptors it
// needs, and dies with its parent.  The parent ends it when it makes no
// progress for a while (stall_timer).
#ifndef PLATTERHUNT_BASE_BOUNDED_CHILD_H_
#define PLATTERHUNT_BASE_BOUNDED_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/identity.h"

struct child_bounds {
  process_identity identity;         // who the child becomes
  std::uint64_t address_space_bytes;  // its RLIMIT_AS; 0 for no cap
  // Descriptors kept open besides 0, 1 and 2; every other one is closed.
  // Null to keep all (a child that closes what it must itself, before).
  const int* keep;
  int keep_count;
  // The cap is what the child may map beyond the address space it
  // inherits (a child that does not exec: the parent's threads alone
  // may hold a gigabyte of reserved, unused arenas).
  bool beyond_inherited;
};

// Makes this process, just forked from `parent`, the bounded child: closes
// what it need not keep, turns off core dumps, becomes the identity, then
// asks to be killed with its parent (a change of identity would clear that
// request) and caps its address space.  0, or the errno of the step that
// failed; the caller then _exits.  Only system calls: safe between fork and
// exec in a process with threads.
int enter_bounded_child(const child_bounds& bounds, pid_t parent);

// Points 0, 1 and 2 at /dev/null, so that nothing a library in the child
// prints reaches the examiner's terminal or report.  0 or an errno value.
int silence_standard_streams();

// How long a child has been silent: started when it is, moved on by every
// sign of progress.
struct stall_timer {
  std::chrono::steady_clock::time_point last_progress;
  int seconds;
};

void start_stall_timer(stall_timer* timer, int seconds);
void note_progress(stall_timer* timer);
bool stalled(const stall_timer& timer);
// Milliseconds left before it counts as stalled (0 when it does).
int milliseconds_until_stalled(const stall_timer& timer);

// The cap on a child's address space of `bytes`, or 0 (none) in a build
// under AddressSanitizer, which reserves more than any cap for itself.
constexpr std::uint64_t address_space_cap(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  static_cast<void>(bytes);
  return 0;
#else
  return bytes;
#endif
}

// In the child: writes all of `text` down `fd` to the parent, and ends the
// child (status 3) when the parent is gone.
void send_to_parent(int fd, const std::string& text);

// How a child whose work did not end well ended, from its wait status:
// "it was ended by signal 9 (Killed)", "it ended with status 3", or
// `otherwise` for a child that exited well without finishing.
std::string how_child_ended(int status, const std::string& otherwise);

#endif  // PLATTERHUNT_BASE_BOUNDED_CHILD_H_
