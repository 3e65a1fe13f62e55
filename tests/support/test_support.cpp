/*
 * Runs the program as a real child process and builds what it runs on: scratch directories, disk
 * images, loop devices and a disk with faults. A run goes from start_platterhunt, which forks and
 * returns the pid and two pipe ends, to finish_platterhunt, which empties the pipes and reaps the
 * child. wait_for_output may be called in between, since what it reads is kept in running_program
 * and joined to the final result. The two device classes set up in the constructor and undo it in
 * the destructor; if the machine lacks what they need, they leave the reason in refused_.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

temp_dir::temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "platterhunt-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  // Tests may leave read-only directories behind; give them back first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

image_builder::image_builder(std::uint32_t cylinders, std::uint32_t heads_,
                             std::uint32_t sectors_per_track_, unsigned char fill)
    : heads(heads_),
      sectors_per_track(sectors_per_track_),
      bytes(static_cast<std::size_t>(cylinders) * heads_ * sectors_per_track_ * 512, fill) {}

// Cylinders and heads count from 0 but sectors from 1. With 16 heads and 63 sectors per track,
// cylinder 1, head 2, sector 3 is block (1 * 16 + 2) * 63 + 2 = 1136, at byte 581632.
std::size_t image_builder::offset(std::uint32_t cylinder, std::uint32_t head,
                                  std::uint32_t sector) const {
  return ((static_cast<std::size_t>(cylinder) * heads + head) * sectors_per_track + (sector - 1)) *
         512;
}

void image_builder::put(std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector,
                        std::size_t byte, const std::string& text) {
  std::size_t at = offset(cylinder, head, sector) + byte;
  // The end of the image is the sole limit: text may run on into the following sectors, which lets
  // a test place a word across a boundary. Nothing is written when it does not fit.
  if (at + text.size() > bytes.size()) throw std::out_of_range("put");
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(at));
}

// Gives values 1 to 251, so no byte is zero. As 251 does not divide 512, neighbouring sectors
// begin differently: with step 1, sector 0 starts with 1 and the next with 512 % 251 + 1 = 11.
void image_builder::fill_varied(unsigned step) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>((i * step) % 251 + 1);
}

std::vector<unsigned char> image_builder::sector(std::uint32_t cylinder, std::uint32_t head,
                                                 std::uint32_t sector_number) const {
  const auto begin = bytes.begin() + static_cast<long>(offset(cylinder, head, sector_number));
  return std::vector<unsigned char>(begin, begin + 512);
}

void image_builder::save(const std::string& path) const { write_file(path, bytes); }

// Builds the expected text apart from the program. For 1474560 bytes, the first division gives
// 1440 KiB and the loop one more step, so it reads "1.4 MiB (1474560 bytes)". Units stop at PiB,
// however large the value.
std::string disk_line(int number, const std::string& path, const std::string& kind,
                      std::uint64_t bytes, unsigned sector_bytes) {
  char size[64];
  if (bytes < 1024) {
    std::snprintf(size, sizeof size, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    for (; value >= 1024 && unit < 4; ++unit) value /= 1024;
    std::snprintf(size, sizeof size, "%.1f %s (%llu bytes)", value, units[unit],
                  static_cast<unsigned long long>(bytes));
  }
  return "Info: Disk " + std::to_string(number) + " is " + path + ": " + kind + ", " + size + ", " +
         std::to_string(sector_bytes) + "-byte sectors\n";
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A file whose size cannot be read gives an empty result, the same as an empty file.
  if (error) return bytes;
  bytes.resize(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Keeps just the bytes that really arrived, in case the file could not be opened or shrank after
  // it was measured.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// mkdtemp creates the directory for its owner alone; a run that has given up root could not enter
// it otherwise.
void open_up_for_nobody(const temp_dir& dir) { chmod(dir.path().c_str(), 0755); }

bool file_exists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &info) == 0;
}

namespace {

// Reads both pipes until the child has closed them.  Pipes rather than
// files, so that a file-size limit on the child does not cut its messages.
void drain(int err_fd, int out_fd, std::string* err, std::string* out) {
  // Both pipes are watched together: if one were read to its end first, a child blocked on filling
  // the other would never finish.
  pollfd fds[2] = {{err_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
  std::string* into[2] = {err, out};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not POLLIN alone: a closed pipe may report just a hang-up, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the closed pipe drops out while the
        // other is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

// The caller owns the returned child and both descriptors; finish_platterhunt closes the
// descriptors and reaps the child.
running_program start_platterhunt(const run_request& request) {
  int err_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray write
  // end would hold back end-of-file. The copies dup2 makes in the child lack the flag and survive
  // the exec.
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_strings;
  argv_strings.push_back(request.program_name);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<std::string> wrapper = request.wrapper;
  const char* text = std::getenv("PLATTERHUNT_TEST_WRAPPER");
  // A wrapper in the request takes precedence over the one from the environment, which is split at
  // white space with no regard for quotes.
  if (wrapper.empty() && text != nullptr) {
    std::istringstream words(text);
    for (std::string word; words >> word;) wrapper.push_back(word);
  }
  std::string binary = PLATTERHUNT_BINARY;
  // These pointers lead into wrapper, binary and argv_strings, so none of the three may change
  // before the exec.
  std::vector<char*> argv;
  for (std::string& word : wrapper) argv.push_back(word.data());
  if (!wrapper.empty()) argv.push_back(binary.data());
  for (std::size_t i = 0; i < argv_strings.size(); ++i) {
    // Under a wrapper the program name is the binary's path; the usage text
    // then shows that path.
    if (i == 0 && !wrapper.empty()) continue;
    argv.push_back(argv_strings[i].data());
  }
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    restore_default_stop_signals();
    dup2(err_pipe[1], 2);
    dup2(out_pipe[1], 1);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // Groups go first, because after setuid the process may no longer change them. Exit codes 125
    // to 127 mark failures before the program itself ran: dropping root, changing directory, exec.
    if (request.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(125);
    if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(126);
    // disks_set tells an empty PLATTERHUNT_DISKS apart from one that is not set at all.
    if (request.disks.empty() && !request.disks_set)
      unsetenv("PLATTERHUNT_DISKS");
    else
      setenv("PLATTERHUNT_DISKS", request.disks.c_str(), 1);
    // A test run under sudo must not hand its own sudo user to every run.
    for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND"}) unsetenv(name);
    // Comes after the removals above, so a request can still set any of these variables itself.
    for (const auto& [name, value] : request.environment) setenv(name.c_str(), value.c_str(), 1);
    // Zero means no limit. Limits survive the exec, so under a wrapper they bind the wrapper too.
    if (request.file_size_limit != 0) {
      struct rlimit limit = {request.file_size_limit, request.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (request.memory_limit != 0) {
      struct rlimit limit = {request.memory_limit, request.memory_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    // The binary is run by its path, which leaves argv[0] free to be any program_name; a wrapper
    // is looked up in PATH.
    if (wrapper.empty())
      execv(binary.c_str(), argv.data());
    else
      execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end-of-file and drain would wait
  // forever.
  close(err_pipe[1]);
  close(out_pipe[1]);
  return running_program{pid, err_pipe[0], out_pipe[0], {}};
}

bool wait_for_output(running_program* program, const std::string& text, double seconds) {
  // The deadline is fixed once, so a program that keeps writing other text does not push it back.
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  char buffer[4096];
  // Searches all that has been gathered, since the text may arrive split between two reads.
  // Standard output is left in its pipe until finish_platterhunt.
  while (program->err.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {program->err_fd, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(program->err_fd, buffer, sizeof buffer);
    if (got <= 0) return program->err.find(text) != std::string::npos;
    program->err.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

run_result finish_platterhunt(running_program* program, int* signal) {
  run_result result;
  // The pipes are emptied before the wait: a child blocked on a full pipe would not exit.
  drain(program->err_fd, program->out_fd, &result.err, &result.out);
  result.err = program->err + result.err;
  int wait_status = 0;
  waitpid(program->pid, &wait_status, 0);
  // A child ended by a signal has no exit code and gets -1; the signal's number goes to the caller
  // through `signal`, which is 0 after a normal exit.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (signal != nullptr) *signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return result;
}

run_result run_platterhunt(const run_request& request) {
  running_program program = start_platterhunt(request);
  return finish_platterhunt(&program);
}

// Ignored signals and the blocked mask both pass through fork and exec, so a test started with
// SIGHUP ignored would otherwise hand that on to the program it runs.
void restore_default_stop_signals() {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string program_name_seen(const run_request& request) {
  const char* wrapper = std::getenv("PLATTERHUNT_TEST_WRAPPER");
  // A variable that is set but empty yields no wrapper words in start_platterhunt, so it counts as
  // no wrapper here too.
  return wrapper != nullptr && *wrapper != '\0' ? PLATTERHUNT_BINARY : request.program_name;
}

// Captures standard output alone; a command whose error messages matter adds 2>&1. Returns -1 when
// the shell could not be started or did not exit normally.
int run_shell(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

long read_counter(const std::string& path) {
  std::ifstream in(path);
  // Stays -1 when the file cannot be opened. The blanks that pad the server's counter end the
  // number.
  long value = -1;
  in >> value;
  return value;
}

}  // namespace

faulty_disk_mount::faulty_disk_mount(const temp_dir& dir, const std::string& image,
                                     const faulty_disk_options& options) {
  const std::string program = PLATTERHUNT_FAULTY_DISK;
  // These checks come before anything is created, so after an early return the destructor finds no
  // mount point and no server.
  if (program.empty()) {
    refused_ = "the fault-injecting disk was not built (libfuse3-dev is missing)";
    return;
  }
  if (geteuid() != 0) {
    refused_ = "mounting the fault-injecting disk needs root";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    refused_ = "/dev/fuse is not available";
    return;
  }
  mountpoint_ = dir.file("faulty");
  std::filesystem::create_directories(mountpoint_);
  std::vector<std::string> args = {program, image, mountpoint_};
  for (const auto& [offset, length] : options.bad) {
    args.push_back("--fail");
    // The server's own notation: offset 4096 and length 512 become "4096+512".
    args.push_back(std::to_string(offset) + "+" + std::to_string(length));
  }
  args.push_back("--delay-us");
  args.push_back(std::to_string(options.delay_us));
  char mode[8];
  // Octal, as the server parses it: 0444 is passed as "444".
  std::snprintf(mode, sizeof mode, "%o", options.mode);
  args.push_back("--mode");
  args.push_back(mode);
  if (options.refuse_open != 0) {
    args.push_back("--refuse-open");
    args.push_back(std::to_string(options.refuse_open));
  }
  const std::string log = dir.file("faulty.log");
  const pid_t pid = fork();
  if (pid == 0) {
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The server's messages go to a log, so that a failed mount can be explained in refused_.
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  server_pid_ = pid;
  const auto expected_size = std::filesystem::file_size(image);
  for (int attempt = 0; attempt < 500; ++attempt) {
    struct stat info;
    // The fork returns long before the mount is up, so the disk is polled until it shows the
    // image's size: 500 tries, 10 ms apart.
    if (stat(disk_path().c_str(), &info) == 0 &&
        static_cast<std::uintmax_t>(info.st_size) == expected_size)
      return;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the server; forgetting the pid keeps the destructor from
      // signalling a process that has since been given the same number.
      server_pid_ = -1;
      std::string text;
      run_shell("cat '" + log + "'", &text);
      refused_ = "the fault-injecting disk could not be mounted: " + text;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  refused_ = "the fault-injecting disk did not appear within 5 s";
}

faulty_disk_mount::~faulty_disk_mount() {
  // A lazy unmount succeeds even while a file on the disk is still open. It is also needed after
  // kill_server, which leaves the mount in place.
  if (!mountpoint_.empty()) umount2(mountpoint_.c_str(), MNT_DETACH);
  if (server_pid_ > 0) {
    kill(server_pid_, SIGTERM);
    waitpid(server_pid_, nullptr, 0);
  }
}

// Both counts are read through the mount, so the server must still be running. Reading a counter
// does not itself count as a read of the disk.
long faulty_disk_mount::failing_reads() const { return read_counter(mountpoint_ + "/failures"); }
long faulty_disk_mount::reads() const { return read_counter(mountpoint_ + "/reads"); }

void faulty_disk_mount::kill_server() {
  if (server_pid_ <= 0) return;
  // SIGKILL leaves the server no chance to unmount, so the disk vanishes under whoever is using
  // it.
  kill(server_pid_, SIGKILL);
  waitpid(server_pid_, nullptr, 0);
  server_pid_ = -1;
}

loop_device::loop_device(const std::string& file, unsigned sector_size, bool direct_io) {
  if (geteuid() != 0) {
    refused_ = "loop devices need root";
    return;
  }
  std::string output;
  const std::string command = "losetup --find --show --read-only --sector-size " +
                              std::to_string(sector_size) + (direct_io ? " --direct-io=on" : "") +
                              " '" + file + "' 2>&1";
  // Error messages are merged into the output, so the /dev/ prefix is checked as well as the exit
  // code, and a refusal can quote what losetup said.
  if (run_shell(command, &output) != 0 || output.rfind("/dev/", 0) != 0) {
    refused_ = "the kernel refused a loop device: " + output;
    return;
  }
  path_ = output.substr(0, output.find('\n'));
}

loop_device::~loop_device() {
  // An empty path_ means no device was attached, so there is nothing to detach.
  if (!path_.empty()) run_shell("losetup -d " + path_ + " 2>/dev/null");
}

bool have_tool(const std::string& tool) {
  return run_shell("command -v " + tool + " >/dev/null") == 0;
}

std::string without_disk_line(const std::string& err) {
  const std::size_t at = err.find("Info: Disk 1 is ");
  if (at == std::string::npos) return err;
  // Removes the line together with its newline and leaves the text on both sides untouched.
  return err.substr(0, at) + err.substr(err.find('\n', at) + 1);
}

std::vector<int> child_processes(int parent, const std::string& name) {
  std::string output;
  // pgrep prints one pid per line and takes the name as a pattern. -P limits it to direct
  // children; with no match the list stays empty.
  run_shell("pgrep -P " + std::to_string(parent) + " " + name, &output);
  std::vector<int> pids;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (end > at) pids.push_back(std::stoi(output.substr(at, end - at)));
    at = end + 1;
  }
  return pids;
}

// window_bits picks the wrapping as zlib defines it: 8 to 15 for a zlib stream, negative for raw
// deflate, 16 more for gzip.
std::vector<unsigned char> deflated(const std::string& text, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // Room for the whole result up front lets a single deflate call with Z_FINISH complete the
  // stream; the buffer is then cut to the bytes produced.
  std::vector<unsigned char> out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
