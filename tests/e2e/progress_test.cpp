// The status line on a terminal: run the binary on a pseudo-terminal and
// check that, with the status lines taken out, every message is there, in
// order, byte for byte as through a pipe, and that no status line was ever
// drawn inside a message line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string kErase = "\r\033[K";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// What a terminal showed (`raw`): with the status lines taken out, the
// messages are `expected` byte for byte, and no status line was drawn
// inside a message line.
void expect_status_apart_from_messages(std::string raw, const std::string& expected) {
  // The terminal turns each newline into CR LF.
  raw = replace_all(raw, "\r\n", "\n");
  ASSERT_TRUE(std::regex_search(raw, std::regex("\r\033\\[KCylinder [0-9]+ \\(0 --> 130\\)")))
      << "no status line was drawn";

  // Each line: status segments (each an erase and a status text), then an
  // erase, then the message; nothing of a message before a status line.
  const std::regex line_shape("((\r\033\\[KCylinder [^\r\n\033]*)*\r\033\\[K)?([^\r\033]*)");
  std::string messages;
  const std::vector<std::string> lines = split_lines(raw);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[i], parts, line_shape))
        << "line " << i
        << " mixes a status line with a message: " << replace_all(lines[i], "\033", "<ESC>");
    messages += parts[3].str();
    if (i + 1 < lines.size()) messages += "\n";
  }
  EXPECT_EQ(messages, expected);
  // The last status line drawn is taken away again.
  const std::size_t last_status = raw.rfind(kErase + "Cylinder ");
  EXPECT_NE(raw.find(kErase, last_status + kErase.size()), std::string::npos)
      << "the status line stays on the screen after the run";
}

TEST(progress, status_line_on_a_terminal_never_changes_the_messages) {
  if (run_shell("command -v script >/dev/null") != 0)
    GTEST_SKIP() << "script (util-linux) is needed for a pseudo-terminal";
  temp_dir dir;
  // 64 MiB: 131 cylinders of 16 heads.
  image_builder image(131, 16, 63);
  image.put(0, 1, 5, 0, "needle");
  image.put(40, 0, 1, 0, "needle needle");
  image.put(90, 7, 63, 506, "needle");
  image.put(130, 15, 2, 0, "needle");
  image.save(dir.file("disk.img"));

  run_request request;
  request.args = {"/STRING:needle"};
  request.disks = dir.file("disk.img");
  const run_result piped = run_platterhunt(request);
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find('\033'), std::string::npos) << "a pipe gets no escapes";
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);

  const std::string command = "PLATTERHUNT_DISKS='" + dir.file("disk.img") + "' '" +
                              PLATTERHUNT_BINARY + "' /STRING:needle";
  std::string raw;
  ASSERT_EQ(run_shell("script -qfec \"" + command + "\" /dev/null", &raw), 0) << raw;
  expect_status_apart_from_messages(raw, piped.err);
}

// 2>&1 | tee report.txt on a terminal: the report reaches the terminal
// through a pipe, the status line directly; it makes way for every message
// all the same.  On a disk slow enough for the status line to be drawn.
TEST(progress, status_line_makes_way_for_messages_that_come_through_a_pipe) {
  if (run_shell("command -v script >/dev/null") != 0)
    GTEST_SKIP() << "script (util-linux) is needed for a pseudo-terminal";
  temp_dir dir;
  image_builder image(131, 16, 63);
  image.fill_varied(5);
  for (std::uint32_t cylinder : {0u, 40u, 90u, 130u}) image.put(cylinder, 1, 5, 0, "needle");
  image.save(dir.file("disk.img"));
  faulty_disk_options options;
  options.delay_us = 25000;  // per read: a second or two for the whole disk
  faulty_disk_mount mount(dir, dir.file("disk.img"), options);
  if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
  run_request request;
  request.args = {"/STRING:needle"};
  request.disks = mount.disk_path();
  const run_result piped = run_platterhunt(request);
  ASSERT_EQ(piped.status, 0);
  const std::string command = "PLATTERHUNT_DISKS='" + mount.disk_path() + "' '" +
                              PLATTERHUNT_BINARY + "' /STRING:needle 2>&1 | cat";
  std::string raw;
  ASSERT_EQ(run_shell("script -qfec \"" + command + "\" /dev/null", &raw), 0) << raw;
  expect_status_apart_from_messages(raw, piped.err);
}


}  // namespace
