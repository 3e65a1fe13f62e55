#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

temp_dir::temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "platterhunt-test-XXXXXX")
          .string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; give them back first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

image_builder::image_builder(std::uint32_t cylinders, std::uint32_t heads_,
                             std::uint32_t sectors_per_track_,
                             unsigned char fill)
    : heads(heads_),
      sectors_per_track(sectors_per_track_),
      bytes(static_cast<std::size_t>(cylinders) * heads_ * sectors_per_track_ *
                512,
            fill) {}

std::size_t image_builder::offset(std::uint32_t cylinder, std::uint32_t head,
                                  std::uint32_t sector) const {
  return ((static_cast<std::size_t>(cylinder) * heads + head) *
              sectors_per_track +
          (sector - 1)) *
         512;
}

void image_builder::put(std::uint32_t cylinder, std::uint32_t head,
                        std::uint32_t sector, std::size_t byte,
                        const std::string& text) {
  std::size_t at = offset(cylinder, head, sector) + byte;
  if (at + text.size() > bytes.size()) throw std::out_of_range("put");
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(at));
}

void image_builder::save(const std::string& path) const { write_file(path, bytes); }

std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return bytes;
  bytes.resize(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void open_up_for_nobody(const temp_dir& dir) {
  chmod(dir.path().c_str(), 0755);
}

bool file_exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

namespace {

std::string slurp_fd(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

int anonymous_file() {
  FILE* file = tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  int fd = dup(fileno(file));
  fclose(file);
  return fd;
}

}  // namespace

run_result run_platterhunt(const run_request& request) {
  int err_fd = anonymous_file();
  int out_fd = anonymous_file();
  std::vector<std::string> argv_strings;
  argv_strings.push_back(request.program_name);
  argv_strings.insert(argv_strings.end(), request.args.begin(),
                      request.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_fd, 2);
    dup2(out_fd, 1);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (request.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(125);
    if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(126);
    if (request.disks.empty())
      unsetenv("PLATTERHUNT_DISKS");
    else
      setenv("PLATTERHUNT_DISKS", request.disks.c_str(), 1);
    execv(PLATTERHUNT_BINARY, argv.data());
    _exit(127);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  run_result result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.err = slurp_fd(err_fd);
  result.out = slurp_fd(out_fd);
  close(err_fd);
  close(out_fd);
  return result;
}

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
