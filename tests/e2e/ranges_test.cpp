// A search split into pieces finds exactly what one search finds: adjacent
// cylinder ranges, and a run stopped by a signal followed by the run its
// stop line names.  Finds are compared as the JSON reports give them (the
// offset, keyword and form of every occurrence), as multisets: nothing lost
// at a seam, nothing told twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <tuple>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/keyword_oracle.h"
#include "support/test_support.h"

namespace {

// One occurrence as a report gives it.
struct told {
  std::uint64_t offset;
  int keyword;
  std::string form;
  bool operator<(const told& other) const {
    return std::tie(offset, keyword, form) < std::tie(other.offset, other.keyword, other.form);
  }
  bool operator==(const told& other) const = default;
};

void PrintTo(const told& one, std::ostream* out) {
  *out << one.offset << "/" << one.keyword << "/" << one.form;
}

// The occurrences of a JSON report, sorted (duplicates kept).
std::vector<told> occurrences_in(const std::string& report) {
  std::string output;
  EXPECT_EQ(run_shell("jq -r 'select(.type==\"find\") | \"\\(.offset) \\(.keyword_index) \\(.form)\"' " +
                          report,
                      &output),
            0);
  std::vector<told> found;
  std::istringstream lines(output);
  std::uint64_t offset = 0;
  int keyword = 0;
  std::string form;
  while (lines >> offset >> keyword >> form) found.push_back(told{offset, keyword, form});
  std::sort(found.begin(), found.end());
  return found;
}

class ranges_test : public ::testing::Test {
 protected:
  // `cylinders` of `heads` and 63 sectors, varied bytes, the keywords of the
  // list planted across the end of every cylinder, in both forms, and
  // across every 1 MiB (where the pieces of a run end).
  void make_disk(std::uint32_t cylinders, std::uint32_t heads) {
    if (!have_tool("jq")) GTEST_SKIP() << "jq is needed";
    image_builder image(cylinders, heads, 63);
    image.fill_varied(7);
    const std::vector<std::string> words = {"walrus", "seahorse", "octopus tentacle"};
    const std::size_t track_bytes = 63 * 512;
    // Across the end of every track (so of every cylinder), a keyword in
    // one form or the other, cut at every place in turn; and one that ends
    // on the last byte before it.
    std::size_t which = 0;
    for (std::size_t end = track_bytes; end < image.bytes.size(); end += track_bytes, ++which) {
      const std::string& word = words[which % words.size()];
      const std::string text = which % 2 == 0 ? oracle_utf16le(word) : word;
      const std::size_t back = 1 + which % (text.size() - 1);
      std::copy(text.begin(), text.end(), image.bytes.begin() + static_cast<long>(end - back));
      const std::string& other = words[(which + 1) % words.size()];
      std::copy(other.begin(), other.end(),
                image.bytes.begin() + static_cast<long>(end - 200 - other.size()));
    }
    for (std::size_t mib = 1 << 20; mib < image.bytes.size(); mib += 1 << 20)
      std::copy_n("walrus", 6, image.bytes.begin() + static_cast<long>(mib - 3));
    image.save(dir.file("disk.img"));
    write_file(dir.file("words.txt"),
               std::vector<unsigned char>({'w', 'a', 'l', 'r', 'u', 's', '\n', 's', 'e', 'a', 'h',
                                           'o', 'r', 's', 'e', '\n'}));
    const std::string tentacle = "octopus tentacle\n";
    std::vector<unsigned char> list = read_file(dir.file("words.txt"));
    list.insert(list.end(), tentacle.begin(), tentacle.end());
    write_file(dir.file("words.txt"), list);
    disk = dir.file("disk.img");
  }

  // A run with the list in both forms, its report in `report`.
  run_result run(const std::string& report, std::vector<std::string> more,
                 const std::string& on = "") {
    run_request request;
    request.args = search;
    request.args.push_back("/REPORT:" + report);
    request.args.insert(request.args.end(), more.begin(), more.end());
    request.disks = on.empty() ? disk : on;
    request.cwd = dir.path();
    return run_platterhunt(request);
  }

  temp_dir dir;
  std::string disk;
  std::vector<std::string> search = {"/STRINGS:" + dir.file("words.txt"), "/UTF16"};
};

TEST_F(ranges_test, adjacent_ranges_find_what_one_run_finds_none_twice) {
  make_disk(9, 16);  // a raw image is read as 16 heads of 63 sectors
  // A list in both forms, one keyword, one keyword in UTF-16 only.
  const std::vector<std::vector<std::string>> searches = {
      {"/STRINGS:" + dir.file("words.txt"), "/UTF16"},
      {"/STRING:octopus tentacle"},
      {"/STRING:seahorse", "/UTF16"},
  };
  // Every split in two, and one in three.
  std::vector<std::vector<std::pair<int, int>>> splits;
  for (int k = 0; k < 8; ++k) splits.push_back({{0, k}, {k + 1, 8}});
  splits.push_back({{0, 2}, {3, 3}, {4, 8}});
  for (std::size_t which = 0; which < searches.size(); ++which) {
    search = searches[which];
    SCOPED_TRACE(search[0]);
    const std::string whole_report = dir.file("whole-" + std::to_string(which) + ".jsonl");
    ASSERT_EQ(run(whole_report, {}).status, 0);
    const std::vector<told> whole = occurrences_in(whole_report);
    ASSERT_GT(whole.size(), 8u);
    for (const auto& split : splits) {
      std::vector<told> together;
      std::string name;
      for (const auto& [start, end] : split) {
        const std::string report = dir.file("part-" + std::to_string(which) + "-" +
                                            std::to_string(start) + "-" + std::to_string(end) +
                                            ".jsonl");
        std::filesystem::remove(report);  // the same range comes in more than one split
        const run_result part_run =
            run(report, {"/STARTCYL:" + std::to_string(start), "/ENDCYL:" + std::to_string(end)});
        EXPECT_EQ(part_run.status, 0) << part_run.err;
        const std::vector<told> part = occurrences_in(report);
        together.insert(together.end(), part.begin(), part.end());
        name += std::to_string(start) + "-" + std::to_string(end) + " ";
      }
      std::sort(together.begin(), together.end());
      EXPECT_EQ(together, whole) << "ranges " << name;
    }
  }
}

TEST_F(ranges_test, a_stopped_run_and_the_run_its_stop_line_names_find_what_one_run_finds) {
  make_disk(40, 16);  // 20 MiB: twenty pieces
  ASSERT_EQ(run(dir.file("whole.jsonl"), {}).status, 0);
  const std::vector<told> whole = occurrences_in(dir.file("whole.jsonl"));
  faulty_disk_options options;
  options.delay_us = 20000;
  faulty_disk_mount mount(dir, disk, options);
  if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
  std::mt19937 random(2026);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string first = dir.file("stopped-" + std::to_string(round) + ".jsonl");
    run_request request;
    request.args = {"/STRINGS:" + dir.file("words.txt"), "/UTF16", "/REPORT:" + first};
    request.disks = mount.disk_path();
    request.cwd = dir.path();
    running_program program = start_platterhunt(request);
    ASSERT_TRUE(wait_for_output(&program, "Info: Reading tracks", 20)) << program.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 900));
    kill(program.pid, SIGINT);
    int signal = 0;
    const run_result stopped = finish_platterhunt(&program, &signal);
    std::vector<told> together = occurrences_in(first);
    std::smatch resume;
    const std::regex stop_line("to go on, add /STARTCYL:([0-9]+)\n");
    if (signal == SIGINT && std::regex_search(stopped.err, resume, stop_line)) {
      EXPECT_EQ(stopped.err.find("told above already"), std::string::npos) << stopped.err;
      const std::string second = dir.file("resumed-" + std::to_string(round) + ".jsonl");
      const run_result resumed =
          run(second, {"/STARTCYL:" + resume[1].str()}, mount.disk_path());
      EXPECT_EQ(resumed.status, 0) << resumed.err;
      const std::vector<told> rest = occurrences_in(second);
      together.insert(together.end(), rest.begin(), rest.end());
    } else {
      // Stopped before the search began, or after it was done.
      EXPECT_TRUE(signal != SIGINT || stopped.err.find("after the last track") != std::string::npos ||
                  stopped.err.find("before the search began") != std::string::npos)
          << stopped.err;
      if (stopped.err.find("before the search began") != std::string::npos) together = whole;
    }
    std::sort(together.begin(), together.end());
    EXPECT_EQ(together, whole);
  }
}

}  // namespace
