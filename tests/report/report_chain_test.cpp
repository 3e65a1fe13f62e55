// The chain of reports: the dump file of a keyword find is written before
// any report sees the find (so each can name it), a boot signature's sector
// is never saved, every event reaches every report in order, and a dump
// file whose name another run took stops the chain after that find.
#include "report/report_chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/sector_dump.h"
#include "support/test_support.h"

namespace {

// What one report of the chain saw, in order.
struct seen_events {
  std::vector<std::string> events;
  std::string dump_directory;
};

void saw_disk(void* state, const disk_description&) {
  static_cast<seen_events*>(state)->events.push_back("disk");
}
void saw_plan(void* state, const search_plan&) {
  static_cast<seen_events*>(state)->events.push_back("plan");
}
void saw_find(void* state, const find_record& find) {
  seen_events* seen = static_cast<seen_events*>(state);
  std::string event = "find " + std::to_string(find.ordinal) + " dump " +
                      std::to_string(find.dump_ordinal) + " error " +
                      std::to_string(find.dump_error);
  // The dump file is there already when the report is told.
  if (find.dump_ordinal != 0 && find.dump_error == 0) {
    char name[kDumpNameSize];
    format_dump_name(find.dump_ordinal, name);
    const std::vector<unsigned char> bytes = read_file(seen->dump_directory + "/" + name);
    event += bytes.size() == 512 && bytes[0] == find.bytes.sector[0] ? " on disk" : " missing";
  }
  seen->events.push_back(event);
}
void saw_places(void* state, const places_found&) {
  static_cast<seen_events*>(state)->events.push_back("places");
}
void saw_end(void* state, const search_end&) {
  static_cast<seen_events*>(state)->events.push_back("end");
}

// Runs in a fresh directory, where the dump files go, as the program does
// in its current directory.
class report_chain_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_dir, sizeof previous_dir), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_dir), 0); }
  temp_dir dir;
  char previous_dir[4096];
};

report recording(seen_events* seen) {
  return report{seen, saw_disk, saw_plan, saw_find, saw_places, saw_end};
}

find_record find_of(find_kind kind, std::uint32_t ordinal, const unsigned char* sector) {
  return find_record{kind,    sector_location{0, 0, 0}, 0,       nullptr, text_form::ascii,
                     nullptr, 0,                        1,       nullptr, ordinal,
                     byte_window{sector, 0, 0},         0,       0};
}

TEST_F(report_chain_test, dumps_first_then_tells_every_report_in_order) {
  std::vector<unsigned char> sector(512, 'k');
  seen_events first{{}, dir.path()};
  seen_events second{{}, dir.path()};
  report_chain chain{true, {}, 0, false};
  chain_report(&chain, recording(&first));
  chain_report(&chain, recording(&second));
  const report out = make_chained_report(&chain);
  out.disk_measured(out.state, disk_description{});
  out.search_started(out.state, search_plan{});
  out.found(out.state, find_of(find_kind::keyword, 1, sector.data()));
  out.found(out.state, find_of(find_kind::boot_signature, 0, sector.data()));
  out.places_found(out.state, places_found{});
  out.search_ended(out.state, search_end{});
  const std::vector<std::string> expected = {
      "disk", "plan", "find 1 dump 1 error 0 on disk", "find 0 dump 0 error 0", "places", "end"};
  EXPECT_EQ(first.events, expected);
  EXPECT_EQ(second.events, expected);
  EXPECT_FALSE(chain.stopped);
  EXPECT_FALSE(file_exists(dir.file("s0000000.sec")));
}

TEST_F(report_chain_test, a_dump_name_taken_by_another_run_stops_it_after_that_find) {
  write_file(dir.file("s0000002.sec"), std::vector<unsigned char>(512, 'o'));
  std::vector<unsigned char> sector(512, 'k');
  seen_events seen{{}, dir.path()};
  report_chain chain{true, {}, 0, false};
  chain_report(&chain, recording(&seen));
  const report out = make_chained_report(&chain);
  for (std::uint32_t ordinal = 1; ordinal <= 3; ++ordinal)
    out.found(out.state, find_of(find_kind::keyword, ordinal, sector.data()));
  out.search_ended(out.state, search_end{});
  EXPECT_TRUE(chain.stopped);
  EXPECT_EQ(seen.events, (std::vector<std::string>{
                             "find 1 dump 1 error 0 on disk",
                             "find 2 dump 2 error " + std::to_string(kDumpNameTaken), "end"}));
  // The other run's file is as it was, and nothing of the third was made.
  EXPECT_EQ(read_file(dir.file("s0000002.sec")), std::vector<unsigned char>(512, 'o'));
  EXPECT_FALSE(file_exists(dir.file("s0000003.sec")));
}

}  // namespace
