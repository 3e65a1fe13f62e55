// The parent's side of the walk of the file systems: whatever the child
// writes, it is ended when it breaks a bound, and what it said stays within
// what a walk of the finds can have to say.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "places/file_walk.h"

namespace {

// A child that writes `text` to the pipe `every_ms` milliseconds, `times`
// times (for ever when negative), then exits.
pid_t start_writer(int fd, const std::string& text, int every_ms, int times) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; times < 0 || i < times; ++i) {
      if (write(fd, text.data(), text.size()) < 0) _exit(1);
      if (every_ms > 0) usleep(static_cast<useconds_t>(every_ms) * 1000);
    }
    _exit(0);
  }
  return pid;
}

struct listened {
  std::string failure;
  parsed_walk walk;
  double seconds;
  bool killed;
};

listened listen_to(const std::string& text, int every_ms, int times, const walk_limits& limits,
                   std::size_t finds) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  const pid_t child = start_writer(channel[1], text, every_ms, times);
  close(channel[1]);
  listened result;
  const auto start = std::chrono::steady_clock::now();
  result.failure = listen_to_walk(channel[0], child, limits, finds, false, &result.walk);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return result;
}

TEST(walk_listener, a_child_that_dribbles_for_ever_is_ended_by_the_whole_walks_bound) {
  // A line every tenth of a second: never silent, never done.
  const listened result = listen_to("S\t1\text4\n", 100, -1, walk_limits{65536, 30, 1}, 10);
  EXPECT_EQ(result.failure, "it took longer than 1 seconds and was ended");
  EXPECT_TRUE(result.killed);
  EXPECT_LT(result.seconds, 5);
}

TEST(walk_listener, a_child_that_falls_silent_is_ended) {
  const listened result = listen_to("S\t1\text4\n", 0, 1, walk_limits{65536, 1, 30}, 10);
  // (The writer exits after its line: the end of the pipe ends the walk.)
  EXPECT_EQ(result.failure, "");
  const listened silent = listen_to("S\t1\text4", 3000, -1, walk_limits{65536, 1, 30}, 10);
  EXPECT_EQ(silent.failure, "it made no progress for 1 seconds and was ended");
}

TEST(walk_listener, more_than_a_walk_of_the_finds_can_say_ends_it) {
  struct bound_case {
    const char* name;
    std::string line;
    int times;
    std::size_t finds;
    const char* failure;
  };
  const bound_case cases[] = {
      {"places within the finds", "P\t0\t1\t0\t5\text4\tinode\t/a\n", 3, 3, ""},
      {"more places than finds", "P\t0\t1\t0\t5\text4\tinode\t/a\n", 4, 3,
       "it said more than a walk can have to say and was ended"},
      {"more offsets than finds", "O\t0\n", 4, 3,
       "it said more than a walk can have to say and was ended"},
      {"a place of no known kind", "P\t99\t1\t0\t5\text4\tinode\t/a\n", 1, 3,
       "it said more than a walk can have to say and was ended"},
      {"more warnings than kept", "W\tsomething\n", static_cast<int>(kWalkMaxWarnings) + 1, 3,
       "it said more than a walk can have to say and was ended"},
      {"a line without end", std::string(4096, 'x'), -1, 3,
       "it wrote a line longer than 65536 bytes and was ended"},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    const listened result = listen_to(c.line, 0, c.times, walk_limits{65536, 30, 30}, c.finds);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_LE(result.walk.places.size(), c.finds);
    EXPECT_LE(result.walk.place_of.size(), c.finds);
    EXPECT_LE(result.walk.warnings.size(), kWalkMaxWarnings);
  }
}

}  // namespace
