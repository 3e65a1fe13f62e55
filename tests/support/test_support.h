// Helpers for the tests: temporary directories, disk images with known
// contents, and running the real binary.
#ifndef PLATTERHUNT_TESTS_SUPPORT_TEST_SUPPORT_H_
#define PLATTERHUNT_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A fresh directory, removed with everything in it at the end of its scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Bytes of a disk image, addressed by c:h:s for a given geometry.
struct image_builder {
  std::uint32_t heads;
  std::uint32_t sectors_per_track;
  std::vector<unsigned char> bytes;

  image_builder(std::uint32_t cylinders, std::uint32_t heads_, std::uint32_t sectors_per_track_,
                unsigned char fill = 0);
  std::size_t offset(std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector) const;
  // Writes `text` starting `byte` bytes into sector c:h:s.
  void put(std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector, std::size_t byte,
           const std::string& text);
  // Fills every byte with a varied, non-zero sequence (no letters run
  // together by chance into the words the tests plant).
  void fill_varied(unsigned step);
  std::vector<unsigned char> sector(std::uint32_t cylinder, std::uint32_t head,
                                    std::uint32_t sector_number) const;
  void save(const std::string& path) const;
};

// The line that names disk `number` after its geometry line:
// "Info: Disk 1 is PATH: KIND, 32.0 MiB (33554432 bytes), 512-byte sectors".
std::string disk_line(int number, const std::string& path, const std::string& kind,
                      std::uint64_t bytes, unsigned sector_bytes = 512);

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
bool file_exists(const std::string& path);

struct run_result {
  int status;       // exit status as a shell sees it (0..255), or -1
  std::string err;  // everything written to standard error
  std::string out;  // everything written to standard output
};

struct run_request {
  std::vector<std::string> args;             // after the program name
  std::string disks;                         // PLATTERHUNT_DISKS; unset when empty
  bool disks_set = false;                    // set PLATTERHUNT_DISKS even when empty
  std::string cwd;                           // working directory; inherited when empty
  std::string program_name = "platterhunt";  // argv[0]
  // Drop to the user nobody before running, when running as root, so that
  // file permissions apply.
  bool unprivileged = false;
  // Limit on the size of files the run may write (RLIMIT_FSIZE); 0: none.
  unsigned long file_size_limit = 0;
  // Limit on the run's address space (RLIMIT_AS), in bytes; 0: none.  Not
  // usable under AddressSanitizer, which maps terabytes of shadow.
  unsigned long memory_limit = 0;
  // Further environment variables, set after PLATTERHUNT_DISKS.
  std::vector<std::pair<std::string, std::string>> environment;
  // A command the binary runs under (strace, say); PLATTERHUNT_TEST_WRAPPER
  // when empty.
  std::vector<std::string> wrapper;
};

// Whether this build runs under AddressSanitizer.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Makes `path` and the directories above it up to the temporary directory
// reachable by every user.
void open_up_for_nobody(const temp_dir& dir);

// Runs the platterhunt binary and collects what it printed.  When the
// environment variable PLATTERHUNT_TEST_WRAPPER is set (for example to
// "valgrind -q --error-exitcode=99"), the binary runs under that command.
run_result run_platterhunt(const run_request& request);

// The same in two steps, for tests that act while the program runs.
struct running_program {
  int pid;
  int err_fd;       // standard error, read end
  int out_fd;       // standard output, read end
  std::string err;  // what wait_for_output has read so far
};
running_program start_platterhunt(const run_request& request);
// Reads standard error until it contains `text` or `seconds` pass; true
// when it does.
bool wait_for_output(running_program* program, const std::string& text, double seconds);
// Reads everything that is left and waits for the end.  `signal` receives
// the number of the signal that ended the program, or 0.
run_result finish_platterhunt(running_program* program, int* signal = nullptr);

// argv[0] as the binary sees it: the request's program name, or the
// binary's path when it runs under a wrapper.
std::string program_name_seen(const run_request& request);

// For a child about to exec: the stop signals back to their default action,
// whatever the test process inherited (a background job ignores SIGINT).
void restore_default_stop_signals();

// Runs a shell command; returns its exit status and its standard output.
int run_shell(const std::string& command, std::string* output = nullptr);

// Whether `tool` is on the PATH.
bool have_tool(const std::string& tool);

// A report without its disk line, which names the image and its format:
// the rest is the same for every format of one disk.
std::string without_disk_line(const std::string& err);

// The pids of the children of `parent` named `name` (as pgrep -P finds them).
std::vector<int> child_processes(int parent, const std::string& name);

// A disk that fails where it is told to (tests/support/faulty_disk.cpp),
// mounted under a temporary directory for the lifetime of this object.
struct faulty_disk_options {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;  // byte offset, length
  unsigned delay_us = 0;                                     // per read
  unsigned mode = 0444;                                      // of the disk file
  int refuse_open = 0;  // an errno every open of the disk fails with, or 0
};

class faulty_disk_mount {
 public:
  faulty_disk_mount(const temp_dir& dir, const std::string& image,
                    const faulty_disk_options& options);
  ~faulty_disk_mount();
  faulty_disk_mount(const faulty_disk_mount&) = delete;
  faulty_disk_mount& operator=(const faulty_disk_mount&) = delete;
  // Empty when mounted; otherwise why not, for a skip.
  const std::string& refused() const { return refused_; }
  std::string disk_path() const { return mountpoint_ + "/disk.img"; }
  long failing_reads() const;
  long reads() const;
  // Kills the serving process: the disk goes away under whoever reads it.
  void kill_server();

 private:
  std::string mountpoint_;
  std::string refused_;
  int server_pid_ = -1;
};

// A read-only loop device over a file, detached at the end of its scope.
class loop_device {
 public:
  explicit loop_device(const std::string& file, unsigned sector_size = 512, bool direct_io = false);
  ~loop_device();
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  const std::string& refused() const { return refused_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string refused_;
};

// `text` deflated by zlib as writers do: raw (window bits -15), with zlib's
// wrapper (15) or as a gzip member (31).
std::vector<unsigned char> deflated(const std::string& text, int window_bits);

#endif  // PLATTERHUNT_TESTS_SUPPORT_TEST_SUPPORT_H_
