// Stopping a run by a signal, through the real binary on a slow disk: it
// ends as killed by that signal, what it printed before is whole, no status
// line stays on a terminal, and every dump file present is exactly its
// sector, however it was stopped (kill -9 included).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

// Cylinders of 16 heads and 63 sectors with "needle" in every `every`-th
// sector; report line n (and dump file n) is then its n-th such sector.
image_builder needle_image(std::uint32_t cylinders, std::uint32_t every) {
  image_builder image(cylinders, 16, 63);
  image.fill_varied(11);
  for (std::uint32_t lba = 0; lba < cylinders * 16 * 63; lba += every)
    image.put(lba / 63 / 16, lba / 63 % 16, lba % 63 + 1, 200, "needle");
  return image;
}

std::string header(const std::string& path, std::uint32_t cylinders) {
  return "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n"
         "Info: Disk 1: cylinders " +
         std::to_string(cylinders) + ", heads 16, sectors/track 63\n" +
         disk_line(1, path, "raw image", std::uint64_t{cylinders} * 16 * 63 * 512) +
         "Info: Reading tracks of 32256 bytes from disk 1, cylinder 0 --> " +
         std::to_string(cylinders - 1) + "\n";
}

// A slow disk: 16 MiB read at 50 ms a request takes seconds, so that a stop
// always comes in the middle of the run.
constexpr std::uint32_t kSlowCylinders = 32;
constexpr unsigned kSlowDelayUs = 50000;

std::string chs(std::uint32_t lba) {
  return std::to_string(lba / 63 / 16) + ":" + std::to_string(lba / 63 % 16) + ":" +
         std::to_string(lba % 63 + 1);
}

// The report of a run that was stopped by `signal_name`: the header, then
// the report lines of the first finds in order, each whole, except that the
// last may have been ended by the stop before its count, then the line that
// says where the search stopped: at the cylinder of the first find not
// reported, or before it.
void expect_whole_report_prefix(const std::string& err, const std::string& path,
                                std::uint32_t cylinders, std::uint32_t every,
                                const std::string& signal_name) {
  const std::string expected_header = header(path, cylinders);
  ASSERT_EQ(err.compare(0, expected_header.size(), expected_header), 0) << err;
  EXPECT_EQ(err.back(), '\n') << "the last line is left open";
  const std::size_t stop_at = err.rfind("Info: Stopped by ");
  ASSERT_NE(stop_at, std::string::npos) << "no line says where the search stopped: " << err;
  unsigned resume = 0, again = 0;
  char name[16] = {};
  ASSERT_EQ(std::sscanf(err.c_str() + stop_at,
                        "Info: Stopped by %15[A-Z]; from cylinder %u on, the search is not "
                        "complete: to go on, add /STARTCYL:%u\n",
                        name, &resume, &again),
            3)
      << err.substr(stop_at);
  EXPECT_EQ(name, signal_name);
  EXPECT_EQ(resume, again);
  std::uint32_t reported = 0;
  std::size_t at = expected_header.size();
  for (std::uint32_t lba = 0; at < stop_at; lba += every) {
    const std::string opened = "Info: Found \"needle\" at c:h:s " + chs(lba);
    ASSERT_EQ(err.compare(at, opened.size(), opened), 0) << "at byte " << at << ": " << err;
    at += opened.size();
    if (err.compare(at, 8, " 1 time\n") == 0) {
      at += 8;
    } else {
      ASSERT_EQ(err.compare(at, 1, "\n"), 0) << err;
      ASSERT_EQ(at + 1, stop_at) << "a cut line that is not the last: " << err;
      at += 1;
    }
    reported = lba + every;
  }
  // Every find before the cylinder to go on from was reported.
  EXPECT_LE(std::uint64_t{resume} * 16 * 63, reported) << err;
}

// Every s*.sec present holds exactly the sector of its report line, and
// nothing else is left but partial files of a kill -9 (when `partial_ok`).
int expect_exact_dump_files(const temp_dir& work, const image_builder& image, std::uint32_t every,
                            bool partial_ok) {
  int dumps = 0;
  const std::regex dump_name("s([0-9]{7})\\.sec");
  const std::regex partial_name("\\.s[0-9]{7}\\.sec\\.[0-9]+\\.partial");
  for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
    const std::string name = entry.path().filename().string();
    std::smatch parts;
    if (std::regex_match(name, parts, dump_name)) {
      const std::uint32_t lba = static_cast<std::uint32_t>(std::stoul(parts[1].str()) - 1) * every;
      EXPECT_EQ(read_file(entry.path().string()),
                image.sector(lba / 63 / 16, lba / 63 % 16, lba % 63 + 1))
          << name;
      ++dumps;
    } else {
      EXPECT_TRUE(partial_ok && std::regex_match(name, partial_name)) << "left behind: " << name;
    }
  }
  return dumps;
}

TEST(interrupt, a_stop_signal_ends_the_run_by_that_signal) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    temp_dir dir, work;
    const image_builder image = needle_image(kSlowCylinders, 63);
    image.save(dir.file("disk.img"));
    faulty_disk_options options;
    options.delay_us = kSlowDelayUs;
    faulty_disk_mount mount(dir, dir.file("disk.img"), options);
    if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
    run_request request;
    request.args = {"/STRING:needle", "/DUMP"};
    request.disks = mount.disk_path();
    request.cwd = work.path();
    running_program program = start_platterhunt(request);
    // Past the first report line, whose dump file is then complete.
    ASSERT_TRUE(wait_for_output(&program, "c:h:s 0:1:1", 20));
    const auto started = std::chrono::steady_clock::now();
    kill(program.pid, number);
    int signal = 0;
    const run_result result = finish_platterhunt(&program, &signal);
    // At once, though the disk takes 50 ms a read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(signal, number);
    expect_whole_report_prefix(result.err, mount.disk_path(), kSlowCylinders, 63,
                               number == SIGINT    ? "SIGINT"
                               : number == SIGTERM ? "SIGTERM"
                                                   : "SIGHUP");
    EXPECT_GE(expect_exact_dump_files(work, image, 63, false), 1);
  }
}

TEST(interrupt, every_dump_file_is_complete_or_absent_after_kill_9) {
  // A find in every sector: the run is busy writing dump files most of the
  // time it is killed.
  temp_dir dir;
  const image_builder image = needle_image(4, 1);
  image.save(dir.file("disk.img"));
  for (const char* after : {"c:h:s 0:0:20 ", "c:h:s 0:3:1 ", "c:h:s 1:0:7 "}) {
    SCOPED_TRACE(after);
    temp_dir work;
    run_request request;
    request.args = {"/STRING:needle", "/DUMP"};
    request.disks = dir.file("disk.img");
    request.cwd = work.path();
    running_program program = start_platterhunt(request);
    ASSERT_TRUE(wait_for_output(&program, after, 60));
    kill(program.pid, SIGKILL);
    int signal = 0;
    finish_platterhunt(&program, &signal);
    EXPECT_EQ(signal, SIGKILL);
    EXPECT_GE(expect_exact_dump_files(work, image, 1, true), 19);
  }
}

std::vector<unsigned char> to_bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// What a terminal shows after `raw`: carriage return, erase to the end of
// the line and newline applied.
std::vector<std::string> screen_after(const std::string& raw) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string& line = lines.back();
    if (raw.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else if (raw[i] == '\r') {
      column = 0;
    } else if (raw[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      if (column < line.size())
        line[column] = raw[i];
      else
        line += raw[i];
      ++column;
    }
  }
  return lines;
}

TEST(interrupt, ctrl_c_on_a_terminal_leaves_a_tidy_screen_and_status_130) {
  if (run_shell("command -v script >/dev/null") != 0)
    GTEST_SKIP() << "script (util-linux) is needed for a pseudo-terminal";
  // With the report on the terminal, and with the report in a file while
  // the status line is on the terminal.
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "report in a file" : "report on the terminal");
    temp_dir dir;
    const image_builder image = needle_image(kSlowCylinders, 63);
    image.save(dir.file("disk.img"));
    faulty_disk_options options;
    options.delay_us = kSlowDelayUs;
    faulty_disk_mount mount(dir, dir.file("disk.img"), options);
    if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();

    // The shell keeps running after Ctrl-C (its handler does nothing) and
    // says how the program ended.  noflsh: by default the terminal throws
    // away output not yet shown when Ctrl-C is typed, which would make what
    // the program wrote before the stop vanish at random.
    const std::string report = dir.file("report.txt");
    write_file(dir.file("run.sh"),
               to_bytes("stty noflsh\ntrap : INT\nPLATTERHUNT_DISKS='" + mount.disk_path() + "' '" +
                        PLATTERHUNT_BINARY + "' /STRING:needle" +
                        (to_file ? " 2>'" + report + "'" : "") + "\necho \"status=$?\"\n"));
    const std::string command = "sh " + dir.file("run.sh");
    int to_script[2], from_script[2];
    ASSERT_EQ(pipe(to_script), 0);
    ASSERT_EQ(pipe(from_script), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      restore_default_stop_signals();
      dup2(to_script[0], 0);
      dup2(from_script[1], 1);
      dup2(from_script[1], 2);
      close(to_script[1]);
      close(from_script[0]);
      execlp("script", "script", "-qfc", command.c_str(), "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_script[0]);
    close(from_script[1]);
    std::string raw;
    auto read_until = [&](const std::string& text, int seconds) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      char buffer[4096];
      while (raw.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd fd = {from_script[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        const ssize_t got = read(from_script[0], buffer, sizeof buffer);
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
      }
      return raw.find(text) != std::string::npos;
    };
    const bool status_drawn = read_until("\r\033[KCylinder ", 20);
    if (status_drawn) {
      EXPECT_EQ(write(to_script[1], "\003", 1), 1);  // Ctrl-C
    }
    const bool ended = read_until("status=", 20) && read_until("\n", 5);
    close(to_script[1]);
    read_until("\x04never", 2);
    close(from_script[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(status_drawn) << raw;
    ASSERT_TRUE(ended) << raw;

    // The terminal echoes Ctrl-C as "^C" itself, before or after the program
    // has tidied up; that echo is not the program's to take away.
    std::string without_echo = raw;
    for (std::size_t at; (at = without_echo.find("^C")) != std::string::npos;)
      without_echo.erase(at, 2);
    const std::vector<std::string> screen = screen_after(without_echo);
    std::size_t status_line = screen.size();
    for (std::size_t i = 0; i < screen.size(); ++i) {
      EXPECT_EQ(screen[i].find("Cylinder "), std::string::npos)
          << "a status line stays on the screen: " << screen[i];
      if (screen[i].find("status=") != std::string::npos) status_line = i;
    }
    ASSERT_LT(status_line, screen.size());
    // On a fresh line of its own: the program left no line open.
    EXPECT_EQ(screen[status_line], "status=130");
    // Where the search stopped, on the screen just above, and in the report.
    ASSERT_GT(status_line, 0u);
    const std::regex stop_line(
        "Info: Stopped by SIGINT; from cylinder [0-9]+ on, the search is not complete: to go on, "
        "add /STARTCYL:[0-9]+");
    EXPECT_TRUE(std::regex_match(screen[status_line - 1], stop_line)) << screen[status_line - 1];
    if (to_file) {
      const std::vector<unsigned char> bytes = read_file(report);
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_EQ(text.find('\033'), std::string::npos) << "the status line went into the report";
      EXPECT_EQ(text.find('\r'), std::string::npos);
      const std::size_t last_line = text.rfind('\n', text.size() - 2);
      EXPECT_TRUE(
          std::regex_match(text.substr(last_line + 1, text.size() - last_line - 2), stop_line))
          << text;
      EXPECT_EQ(text.compare(0, 10, "Platterhun"), 0) << text;
    }
  }
}

}  // namespace
