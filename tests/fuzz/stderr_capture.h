// Sends standard error (fd 2) to a temporary file while the code under test
// runs, and gives back what it wrote; the fuzzer's own reports still reach
// the real standard error.
#ifndef PLATTERHUNT_TESTS_FUZZ_STDERR_CAPTURE_H_
#define PLATTERHUNT_TESTS_FUZZ_STDERR_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class stderr_capture {
 public:
  stderr_capture() {
    static const int capture_fd = [] {
      std::FILE* file = std::tmpfile();
      if (file == nullptr) std::abort();
      return dup(fileno(file));
    }();
    fd_ = capture_fd;
    saved_ = dup(2);
    if (fd_ < 0 || saved_ < 0 || ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
      std::abort();
    dup2(fd_, 2);
  }
  ~stderr_capture() { restore(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  // Restores standard error and returns what was written meanwhile.
  std::string finish() {
    restore();
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_CUR)), '\0');
    if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

#endif  // PLATTERHUNT_TESTS_FUZZ_STDERR_CAPTURE_H_
