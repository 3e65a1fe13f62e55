// The JSON report's records, line by line, from the events a run gives it:
// every field of every record, the occurrences of a find as records of
// their own, the places written into the records of their occurrences by
// number, and one end record however the search ended.
#include "report/json_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/keyword_scan.h"
#include "support/test_support.h"

namespace {

// getline drops the newline, so the expected records below have none. A file that cannot be opened
// gives an empty vector, which the callers' ASSERT on the line count catches before they index
// into it.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Holds what a report and its finds point into: the keyword set and one sector's bytes. Both are
// members, so they outlive the report state each test keeps as a local.
class json_records : public ::testing::Test {
 protected:
  // The keyword has a quote in it so that the records must escape it, and it is 7 bytes long, the
  // length the occurrences use. The sector repeats a to z: byte 10 is 'k' and byte 200 is 's' (200
  // - 7 * 26 = 18), so a context in a record shows which bytes it was cut from.
  void SetUp() override {
    const std::string word = "wal\"rus";
    ASSERT_EQ(add_keyword(reinterpret_cast<const unsigned char*>(word.data()), word.size(), true,
                          &keywords),
              keyword_problem::none);
    finish_literal_keywords(true, &keywords);
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<unsigned char>('a' + i % 26);
  }

  // A report of a string search on disk 2 over `path`, its start record
  // written.
  json_report_state open(const std::string& name) {
    // The values go by position, so a new option in the middle shifts those after it. The start
    // record shows the pairing: false, 0 comes out as a null start_cylinder, and true, 7 as
    // end_cylinder 7.
    json_run_options options{2, false, 0, true, 7, true, "", "", true, "", false, true, false, false};
    json_report_state state =
        new_json_report(search_mode::string, &keywords, {"/STRING:x", "/FILES"}, options);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. The state goes back by value, so a report must be made from the caller's
    // copy, as both tests do.
    EXPECT_EQ(open_json_report(dir.file(name), "", true, &state), 0);
    return state;
  }

  // A find of the keyword in sector 2:1:3 (LBA 70), with occurrences at
  // bytes 10 and 200 of the sector.
  find_record two_occurrences() {
    // Static because the find_record carries only a pointer to the array, which must still be
    // there after the return. Another call fills the same array again.
    static occurrence at[2];
    // Offsets count from the start of the disk and the end is exclusive: 70 * 512 + 10 = 35850 up
    // to 35857, the 7 bytes "klmnopq". The sector does not hold the keyword itself, so a record
    // with that match took it from the sector's bytes.
    at[0] = occurrence{70 * 512 + 10, 70 * 512 + 17, nullptr};
    at[1] = occurrence{70 * 512 + 200, 70 * 512 + 207, nullptr};
    // The location's sector counts from 0 and is written from 1, so the 2 here is "sector":3 in
    // the record. The 1 after the occurrences is the find's ordinal, written as "line"; the 1
    // after the byte window is the dump's ordinal, which gives "s0000001.sec".
    return find_record{find_kind::keyword,
                       sector_location{2, 1, 2},
                       70,
                       &keywords.words[0],
                       text_form::ascii,
                       reinterpret_cast<const unsigned char*>(keywords.patterns[0].bytes.data()),
                       7,
                       2,
                       at,
                       1,
                       byte_window{sector.data(), 0, 0},
                       1,
                       0};
  }

  temp_dir dir;
  keyword_set keywords;
  // Written with = and parentheses because a default member initializer cannot use parentheses
  // alone, and braces would take 512 as an element and not as the size.
  std::vector<unsigned char> sector = std::vector<unsigned char>(512);
};

// Five events before the second end give seven lines: start, disk, range, one for each of the two
// occurrences, signature and end. The lines are compared as exact text, so a field added, renamed
// or moved has to be changed here too.
TEST_F(json_records, every_event_is_a_record_of_its_own) {
  json_report_state state = open("report.jsonl");
  const report out = make_json_report(&state);
  out.disk_measured(out.state, disk_description{'2', disk_geometry{10, 2, 33}, "/x/disk.vmdk",
                                                "VMDK image", "VMDK", 330 * 512, 4096,
                                                "a \"warning\""});
  out.search_started(out.state, search_plan{'2', 33 * 512, 0, 7});
  out.found(out.state, two_occurrences());
  static const unsigned char signature[] = {0x55, 0xAA};
  // The last two bytes of sector 71: 71 * 512 + 510 = 36862. With no keyword, this find becomes a
  // "signature" record that has only its position, without context, line or dump.
  static const occurrence boot{71 * 512 + 510, 71 * 512 + 512, nullptr};
  out.found(out.state, find_record{find_kind::boot_signature, sector_location{2, 1, 3}, 71, nullptr,
                                   text_form::ascii, signature, 2, 1, &boot, 0,
                                   byte_window{sector.data(), 0, 0}, 0, 0});
  search_end end{};
  end.kind = search_end::how::read_failed;
  // The end record names cylinder 3, head 0 and sector 1, with the code 0x1b padded to four hex
  // digits; the 33 does not appear in it.
  end.failure = track_failure{3, 0, 33, 0x1b};
  out.search_ended(out.state, end);
  // A second end is not written: the first one stands.
  end.kind = search_end::how::error;
  end.reason = "late";
  out.search_ended(out.state, end);
  // Closed before the file is read back, so the line count covers whatever the report writes up to
  // its close.
  close_json_report(&state);
  const std::vector<std::string> lines = lines_of(dir.file("report.jsonl"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "{\"type\":\"start\",\"program\":\"platterhunt\",\"version\":\"" PLATTERHUNT_VERSION
            "\",\"mode\":\"string\",\"arguments\":[\"/STRING:x\",\"/FILES\"],\"options\":{"
            "\"disk\":2,\"start_cylinder\":null,\"end_cylinder\":7,\"dump\":true,\"output_dir\":"
            "null,\"keyword_list\":null,\"utf16\":true,\"encodings\":null,\"lba\":false,\"files\":true},\"keywords\":"
            "[{\"index\":0,\"text\":\"wal\\\"rus\",\"hex\":\"77616c22727573\",\"forms\":[\"ascii\",\"utf16le\"]}]}");
  EXPECT_EQ(lines[1],
            "{\"type\":\"disk\",\"number\":2,\"path\":\"/x/disk.vmdk\",\"kind\":\"VMDK image\","
            "\"format\":\"VMDK\",\"size\":168960,\"sector_bytes\":4096,\"geometry\":{"
            "\"cylinders\":10,\"heads\":2,\"sectors_per_track\":33},\"warning\":\"a "
            "\\\"warning\\\"\"}");
  EXPECT_EQ(lines[2], "{\"type\":\"range\",\"start_cylinder\":0,\"end_cylinder\":7,"
                      "\"track_bytes\":16896}");
  // Each occurrence a record, its context from the sector's bytes.
  EXPECT_EQ(lines[3],
            "{\"type\":\"find\",\"keyword\":\"wal\\\"rus\",\"keyword_hex\":\"77616c22727573\","
            "\"keyword_index\":0,\"form\":"
            "\"ascii\",\"offset\":35850,\"lba\":70,\"sector_offset\":10,\"cylinder\":2,\"head\":1,"
            "\"sector\":3,\"line\":1,\"dump\":\"s0000001.sec\",\"before\":\"abcdefghij\","
            "\"match\":\"klmnopq\",\"after\":\"rstuvwxyzabcdefghijklmnopqrstuvw\","
            "\"before_hex\":\"6162636465666768696a\",\"match_hex\":\"6b6c6d6e6f7071\","
            "\"after_hex\":\"72737475767778797a6162636465666768696a6b6c6d6e6f7071727374757677\"}");
  // Only the position is checked, as the other fields are made as in the line before: 70 * 512 +
  // 200 = 36040.
  EXPECT_NE(lines[4].find("\"offset\":36040,\"lba\":70,\"sector_offset\":200"), std::string::npos)
      << lines[4];
  EXPECT_EQ(lines[5], "{\"type\":\"signature\",\"offset\":36862,\"lba\":71,\"sector_offset\":510,"
                      "\"cylinder\":2,\"head\":1,\"sector\":4}");
  // Occurrences and lines are counted apart: the keyword find adds 2 and 1, the signature 1 and 1,
  // which makes 3 and 2.
  EXPECT_EQ(lines[6], "{\"type\":\"end\",\"verdict\":\"read failed\",\"cylinder\":3,\"head\":0,"
                      "\"sector\":1,\"rc\":\"0x001b\",\"occurrences\":3,\"lines\":2}");
}

// The places arrive after the find has been reported, yet they must stand in the find's own
// records, ahead of the place records. Nine lines result: start, disk, range, two finds, two
// places, one warning and the end.
TEST_F(json_records, places_go_into_the_records_of_their_occurrences_by_number) {
  json_report_state state = open("placed.jsonl");
  const report out = make_json_report(&state);
  out.disk_measured(out.state, disk_description{'2', disk_geometry{10, 2, 33}, "/d", "raw image",
                                                "raw", 330 * 512, 512, ""});
  out.search_started(out.state, search_plan{'2', 33 * 512, 0, 7});
  out.found(out.state, two_occurrences());
  places_found places;
  places.places = {find_place{place_kind::file, 1, "ext4", "/memo.txt", false, "inode", 12},
                   find_place{place_kind::unallocated, 1, "ext4", "", false, "", 0}};
  // Two different indexes meet here: occurrences has one count for each place, while place_of has
  // one entry for each occurrence and holds an index into places. {1, 0} therefore sends
  // occurrence 0 to the unallocated place and occurrence 1 to the file; being crossed, it would
  // show a mix-up of the two.
  places.occurrences = {1, 1};
  // The second occurrence in the file, the first in free space.
  places.place_of = {1, 0};
  places.warnings = {"partition 2 holds finds but no file system that can be read"};
  out.places_found(out.state, places);
  search_end end{};
  end.kind = search_end::how::finished;
  end.verdict.found = true;
  out.search_ended(out.state, end);
  close_json_report(&state);
  const std::vector<std::string> lines = lines_of(dir.file("placed.jsonl"));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(lines[3].find("\"sector_offset\":10,"), std::string::npos);
  // Starts with the last digits of after_hex, so the comparison also proves that the place follows
  // that field directly and closes the record. Free space has no path, deleted or entry fields.
  const std::string unallocated =
      "7677\",\"place\":\"unallocated\",\"partition\":1,\"file_system\":\"ext4\"}";
  EXPECT_EQ(lines[3].substr(lines[3].size() - unallocated.size()), unallocated);
  EXPECT_NE(lines[4].find("\"sector_offset\":200,"), std::string::npos);
  EXPECT_NE(lines[4].find(",\"place\":\"file\",\"partition\":1,\"file_system\":\"ext4\",\"path\":"
                          "\"/memo.txt\",\"deleted\":false,\"entry_label\":\"inode\",\"entry\":12}"),
            std::string::npos)
      << lines[4];
  // Each place with the keywords it holds.
  EXPECT_EQ(lines[5], "{\"type\":\"place\",\"occurrences\":1,\"place\":\"file\",\"partition\":1,"
                      "\"file_system\":\"ext4\",\"path\":\"/memo.txt\",\"deleted\":false,"
                      "\"entry_label\":\"inode\",\"entry\":12,\"keywords\":[{\"keyword\":"
                      "\"wal\\\"rus\",\"keyword_index\":0,\"occurrences\":1}],\"members\":[]}");
  EXPECT_EQ(lines[6], "{\"type\":\"place\",\"occurrences\":1,\"place\":\"unallocated\","
                      "\"partition\":1,\"file_system\":\"ext4\",\"keywords\":[{\"keyword\":"
                      "\"wal\\\"rus\",\"keyword_index\":0,\"occurrences\":1}],\"members\":[]}");
  EXPECT_EQ(lines[7], "{\"type\":\"warning\",\"text\":\"partition 2 holds finds but no file "
                      "system that can be read\"}");
  EXPECT_EQ(lines[8], "{\"type\":\"end\",\"verdict\":\"found\",\"occurrences\":2,\"lines\":1}");
}

TEST(json_stop_record, says_where_a_stopped_search_stood) {
  char text[200];
  // The record goes into the caller's buffer and its length is returned, so each string is built
  // from that length and not from a terminator. Unlike the lines read from a file above, the text
  // includes its newline.
  const std::size_t length = format_stopped_record("SIGINT", 1, 42, text, sizeof text);
  EXPECT_EQ(std::string(text, length),
            "{\"type\":\"end\",\"verdict\":\"stopped\",\"signal\":\"SIGINT\",\"resume_cylinder\":"
            "42,\"stage\":\"searching\"}\n");
  // The buffer is used again for each call; the string copies from it only after the call in its
  // second argument has filled it. Stages 0 and 3 give no resume_cylinder, while stage 1 does.
  EXPECT_EQ(std::string(text, format_stopped_record("SIGTERM", 0, 0, text, sizeof text)),
            "{\"type\":\"end\",\"verdict\":\"stopped\",\"signal\":\"SIGTERM\",\"stage\":\"before "
            "the search\"}\n");
  // Stopped while /LOGICAL reads the files: the disk's bytes are searched,
  // what only the files show is not told.
  EXPECT_EQ(std::string(text, format_stopped_record("SIGINT", 3, 0, text, sizeof text)),
            "{\"type\":\"end\",\"verdict\":\"stopped\",\"signal\":\"SIGINT\",\"stage\":\"reading "
            "the files\"}\n");
}

}  // namespace
