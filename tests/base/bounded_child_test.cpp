#include "base/bounded_child.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// In a child bounded to `allowance` bytes, after the parent reserved
// `reserved` bytes it never uses: 1 when a map of `map` bytes succeeds,
// 0 when it is refused, 2 when the child cannot be bounded.
[[maybe_unused]] int child_maps(std::size_t reserved, std::uint64_t allowance, bool beyond_inherited,
               std::size_t map) {
  void* held = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (held == MAP_FAILED) return -1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    const child_bounds bounds{unchanged_identity(), allowance, nullptr, 0, beyond_inherited};
    if (enter_bounded_child(bounds, parent) != 0) _exit(2);
    void* mapped = mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _exit(mapped == MAP_FAILED ? 0 : 1);
  }
  munmap(held, reserved);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(bounded_child, caps_what_it_maps_beyond_what_its_parent_held) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any cap";
#else
  // A parent whose threads' arenas hold 1.5 GiB of address space, as the
  // program's do with many helper threads: a child capped at 64 MiB of
  // its own still loads a library and maps what it needs, and no more.
  const std::size_t reserved = 1536 * kMiB;
  EXPECT_EQ(child_maps(reserved, 64 * kMiB, true, 16 * kMiB), 1);
  EXPECT_EQ(child_maps(reserved, 64 * kMiB, true, 128 * kMiB), 0);
  // A cap counted from nothing (a child that executes another program)
  // is below what this one holds already: nothing more can be mapped.
  EXPECT_EQ(child_maps(reserved, 1024 * kMiB, false, 16 * kMiB), 0);
#endif
}

}  // namespace
