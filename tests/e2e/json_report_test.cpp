// /REPORT: through the real binary, read back with jq: the records a run
// writes, each field against the disk it was made from, every verdict, and
// the report files that are refused before the disk is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Plants known bytes in a small disk image, runs the program over it and compares the report, as
// jq prints it, with text written out in full. The fixture builds the image and the word list anew
// for each test in one directory and runs the program from another, so that output stays apart
// from input. jq prints keys in the order it read them, so these comparisons fix the order of the
// fields as well as their values. When the shell finds no jq, SetUp skips the test, even the one
// that never calls it.
bool have_jq() { return run_shell("command -v jq >/dev/null") == 0; }

// Output of jq FILTER on FILE, or "jq failed: ..." when it cannot read it.
std::string jq(const std::string& filter, const std::string& file) {
  // The filter stands in single quotes and the file name in none, so a filter must hold no single
  // quote and a path no space. Errors are merged into the output, so a report that is not valid
  // JSON shows jq's own message in the failed comparison.
  std::string output;
  if (run_shell("jq -c '" + filter + "' " + file + " 2>&1", &output) != 0)
    return "jq failed: " + output;
  return output;
}

// 12 cylinders of 2 heads and 5 sectors: tracks of 2560 bytes.
constexpr std::uint32_t kCylinders = 12, kHeads = 2, kSectors = 5;

std::string utf16le(const std::string& ascii) {
  std::string text;
  // The braces make a string of exactly two chars, so the zero byte is kept; appended as a C
  // string it would be lost. "Ledger" becomes 12 bytes. Right for ASCII only, as the high byte is
  // always zero.
  for (char c : ascii) text += std::string{c, '\0'};
  return text;
}

// Holds the disk image and the word list in `dir`, and runs the program with `work` as its current
// directory, so relative report and dump names land there.
class json_report_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_jq()) GTEST_SKIP() << "jq is needed (package jq)";
    image_builder disk(kCylinders, kHeads, kSectors);
    disk.fill_varied(7);
    disk.put(0, 0, 1, 100, "Ledger");                 // offset 100
    // LBA 0 * 10 + 1 * 5 + 4 = 9, and 9 * 512 + 509 = 5117. Tracks are 2560 bytes, so the next one
    // starts at 5120: "led" ends one track and "ger" begins the next.
    disk.put(0, 1, 5, 509, "ledger");                 // across a track seam: 5117
    disk.put(3, 1, 2, 40, utf16le("Ledger"));         // 18472
    // The quotes and the backslash must be escaped in JSON; the check of the text after "memo"
    // relies on them.
    disk.put(7, 0, 3, 200, "memo \"q\"\\");           // 37064
    disk.put(5, 0, 1, 510, std::string("\x55\xAA"));  // a signature in LBA 50
    disk.save(dir.file("disk.img"));
    // Kept so that tests can take expected bytes from the image in memory instead of from the
    // program's output.
    image = disk;
    // Three words, one a line: "ledger" and "memo" are on the disk, "absent" is not, so it must be
    // listed in the start record and have no find.
    write_file(dir.file("words.txt"),
               std::vector<unsigned char>{'l', 'e', 'd', 'g', 'e', 'r', '\n', 'm', 'e', 'm', 'o',
                                          '\n', 'a', 'b', 's', 'e', 'n', 't', '\n'});
  }

  run_result run(std::vector<std::string> args, const std::string& disks = "") {
    run_request request;
    request.args = std::move(args);
    // The suffix gives the geometry as cylinders/heads/sectors. A caller that passes its own disk
    // must add the suffix itself if it wants one.
    request.disks = disks.empty() ? dir.file("disk.img") + "@12/2/5" : disks;
    request.cwd = work.path();
    return run_platterhunt(request);
  }

  temp_dir dir;
  temp_dir work;
  image_builder image{1, 1, 1};
};

TEST_F(json_report_test, a_keyword_search_writes_every_field_of_every_record) {
  // The report is named without a directory, and is then expected inside /OUTDIR, next to the dump
  // files.
  const run_result result = run({"/STRINGS:" + dir.file("words.txt"), "/UTF16", "/DUMP",
                                 "/OUTDIR:out", "/STARTCYL:0", "/REPORT:r.jsonl"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string report = work.file("out/r.jsonl");
  EXPECT_EQ(jq("[.type]", report),
            "[\"start\"]\n[\"disk\"]\n[\"range\"]\n[\"find\"]\n[\"find\"]\n[\"find\"]\n"
            "[\"find\"]\n[\"end\"]\n");
  // The version is taken out here and checked below only for its shape, so that a new release does
  // not break this comparison.
  EXPECT_EQ(jq("select(.type==\"start\") | del(.version)", report),
            "{\"type\":\"start\",\"program\":\"platterhunt\",\"mode\":\"string\",\"arguments\":"
            "[\"/STRINGS:" +
                dir.file("words.txt") +
                "\",\"/UTF16\",\"/DUMP\",\"/OUTDIR:out\","
                "\"/STARTCYL:0\",\"/REPORT:r.jsonl\"],\"options\":{\"disk\":1,\"start_cylinder\":0,"
                "\"end_cylinder\":null,\"dump\":true,\"output_dir\":\"out\",\"keyword_list\":\"" +
                dir.file("words.txt") +
                "\",\"utf16\":true,\"encodings\":null,\"lba\":false,\"files\":false},\"keywords\":["
                "{\"index\":0,\"text\":\"ledger\",\"hex\":\"6c6564676572\",\"forms\":[\"utf8\",\"utf16le\"]},"
                "{\"index\":1,\"text\":\"memo\",\"hex\":\"6d656d6f\",\"forms\":[\"utf8\",\"utf16le\"]},"
                "{\"index\":2,\"text\":\"absent\",\"hex\":\"616273656e74\",\"forms\":[\"utf8\",\"utf16le\"]}]}\n");
  EXPECT_EQ(
      jq("select(.type==\"start\") | .version | test(\"^[0-9]+\\\\.[0-9]+\\\\.[0-9]+$\")", report),
      "true\n");
  EXPECT_EQ(jq("select(.type==\"disk\")", report),
            "{\"type\":\"disk\",\"number\":1,\"path\":\"" + dir.file("disk.img") +
                "\",\"kind\":\"raw image\",\"format\":\"raw\",\"size\":61440,\"sector_bytes\":512,"
                "\"geometry\":{\"cylinders\":12,\"heads\":2,\"sectors_per_track\":5},"
                "\"warning\":null}\n");
  // No end was asked for, so the start record has null while this one has the last cylinder, 12 -
  // 1 = 11.
  EXPECT_EQ(jq("select(.type==\"range\")", report),
            "{\"type\":\"range\",\"start_cylinder\":0,\"end_cylinder\":11,\"track_bytes\":2560}\n");
  // The finds, in disk order, each where the bytes were planted.
  EXPECT_EQ(jq("select(.type==\"find\") | [.keyword, .keyword_index, .form, .offset, .lba, "
               ".sector_offset, .cylinder, .head, .sector, .line, .dump]",
               report),
            "[\"ledger\",0,\"utf8\",100,0,100,0,0,1,1,\"s0000001.sec\"]\n"
            "[\"ledger\",0,\"utf8\",5117,9,509,0,1,5,2,\"s0000002.sec\"]\n"
            "[\"ledger\",0,\"utf16le\",18472,36,40,3,1,2,3,\"s0000003.sec\"]\n"
            "[\"memo\",1,\"utf8\",37064,72,200,7,0,3,4,\"s0000004.sec\"]\n");
  // The context is the disk's own bytes, 32 before and 32 after, exactly
  // in hex.
  std::string expected;
  // Offset and length in bytes of each match; the UTF-16 one is 12 long for its 6 letters.
  for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
           {100, 6}, {5117, 6}, {18472, 12}, {37064, 4}}) {
    expected += "\"";
    // For the first find this runs from 68 up to 138: 32 + 6 + 32 = 70 bytes, or 140 hex digits.
    // There is no clamping, so a planted match must lie at least 32 bytes from both ends of the
    // image.
    for (std::size_t at = offset - 32; at < offset + length + 32; ++at) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", image.bytes[at]);
      expected += hex;
    }
    expected += "\"\n";
  }
  EXPECT_EQ(jq("select(.type==\"find\") | (.before_hex + .match_hex + .after_hex)", report),
            expected);
  // As text, in the find's form: UTF-16 as UTF-16, a byte that is no
  // character of the form as \xNN.
  EXPECT_EQ(jq("select(.type==\"find\") | .match", report),
            "\"Ledger\"\n\"ledger\"\n\"Ledger\"\n\"memo\"\n");
  // Eight characters of text stand for two disk bytes, those at 68 and 69, and jq doubles each
  // backslash when printing. They come from the fill, so another seed or offset changes the
  // expected text.
  EXPECT_EQ(jq("select(.type==\"find\" and .offset==100) | .before[0:8]", report),
            "\"\\\\xe2\\\\xe9\"\n");
  EXPECT_EQ(jq("select(.type==\"find\" and .keyword==\"memo\") | .after[0:5]", report),
            "\" \\\"q\\\"\\\\\"\n");
  // Each dump file is the sector its line names.
  for (const auto& [name, lba] : std::vector<std::pair<std::string, std::size_t>>{
           {"s0000001.sec", 0}, {"s0000002.sec", 9}, {"s0000003.sec", 36}, {"s0000004.sec", 72}}) {
    // For the match across the seam this is sector 9 alone, the one where the match starts, though
    // its last three bytes lie in sector 10.
    const std::vector<unsigned char> sector(
        image.bytes.begin() + static_cast<long>(lba * 512),
        image.bytes.begin() + static_cast<long>(lba * 512 + 512));
    EXPECT_EQ(read_file(work.file("out/" + name)), sector) << name;
  }
  EXPECT_EQ(jq("select(.type==\"end\")", report),
            "{\"type\":\"end\",\"verdict\":\"found\",\"not_searched_inside\":{\"zip "
            "member\":0,\"gzip member\":0,\"PDF stream\":0,\"bzip2 stream\":0,\"xz stream\":0,\"MIME part\":0},\"occurrences\":4,\"lines\":4}\n");
}

TEST_F(json_report_test, every_run_ends_with_its_verdict) {
  const std::string disk = dir.file("disk.img");
  struct verdict_case {
    const char* name;
    std::vector<std::string> args;
    std::string disks;
    int status;
    std::string last_records;  // jq -c of the records after "range"
  };
  // The exit status alone does not tell these apart: 1 stands for both "not found" and a disk that
  // cannot be opened. The signature is at 50 * 512 + 510 = 26110. In the read failure the geometry
  // claims 14 cylinders but the image holds 12, so reading fails at cylinder 12, after the find in
  // cylinder 7 has been recorded.
  const std::vector<verdict_case> cases = {
      {"a signature",
       {"/MBRSIG", "/REPORT:r.jsonl"},
       disk + "@12/2/5",
       0,
       "{\"type\":\"signature\",\"offset\":26110,\"lba\":50,\"sector_offset\":510,"
       "\"cylinder\":5,\"head\":0,\"sector\":1}\n"
       "{\"type\":\"end\",\"verdict\":\"found\",\"occurrences\":1,\"lines\":1}\n"},
      {"nothing found",
       {"/STRING:absent", "/REPORT:r.jsonl"},
       disk + "@12/2/5",
       1,
       "{\"type\":\"end\",\"verdict\":\"not found\",\"occurrences\":0,\"lines\":0}\n"},
      {"a track that cannot be read, after the finds before it",
       {"/STRING:memo", "/REPORT:r.jsonl"},
       disk + "@14/2/5",
       255,
       "[\"find\",37064]\n"
       "{\"type\":\"end\",\"verdict\":\"read failed\",\"cylinder\":12,\"head\":0,"
       "\"sector\":1,\"rc\":\"0x001b\",\"occurrences\":1,\"lines\":1}\n"},
      {"a disk that cannot be opened",
       {"/STRING:memo", "/REPORT:r.jsonl"},
       dir.file("missing.img"),
       1,
       "{\"type\":\"end\",\"verdict\":\"error\",\"reason\":\"" + dir.file("missing.img") +
           ": No such file or directory\",\"occurrences\":0,\"lines\":0}\n"},
  };
  for (const verdict_case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one directory and one report name, and a report that exists already is
    // refused, so the previous one has to go first.
    unlink(work.file("r.jsonl").c_str());
    const run_result result = run(c.args, c.disks);
    EXPECT_EQ(result.status, c.status) << result.err;
    // Finds are cut down to type and offset, since the other test checks their fields; the
    // signature and end records are compared whole.
    EXPECT_EQ(jq("select(.type != \"start\" and .type != \"disk\" and .type != \"range\") | "
                 "if .type == \"find\" then [.type, .offset] else . end",
                 work.file("r.jsonl")),
              c.last_records);
  }
}

TEST_F(json_report_test, a_report_file_that_cannot_be_made_is_refused_before_the_disk_is_read) {
  // The link points to a file that does not exist, so a check that follows links would take the
  // name for free and create the target.
  ASSERT_EQ(symlink(dir.file("elsewhere.jsonl").c_str(), work.file("link.jsonl").c_str()), 0);
  ASSERT_EQ(mkdir(work.file("made").c_str(), 0700), 0);
  write_file(work.file("made/old.jsonl"), {'{', '}', '\n'});
  struct refusal {
    std::string report;
    std::string error;
  };
  for (const refusal& r : std::vector<refusal>{
           {"link.jsonl", "Error: Report file link.jsonl is there already"},
           {"made/old.jsonl", "Error: Report file made/old.jsonl is there already"},
           {dir.file("no/such/dir/r.jsonl"), "Error: Report file " +
                                                 dir.file("no/such/dir/r.jsonl") +
                                                 " cannot be made: No such file or directory"}}) {
    SCOPED_TRACE(r.report);
    const run_result result = run({"/STRING:memo", "/REPORT:" + r.report});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(r.error), std::string::npos) << result.err;
    // The line describing the disk must not have been printed, which shows that the refusal came
    // first.
    EXPECT_EQ(result.err.find("Info: Disk 1"), std::string::npos) << result.err;
  }
  // Neither refusal may have had an effect: the link's target was not created, and the old report
  // still holds its three bytes.
  EXPECT_FALSE(file_exists(dir.file("elsewhere.jsonl")));
  EXPECT_EQ(read_file(work.file("made/old.jsonl")), (std::vector<unsigned char>{'{', '}', '\n'}));
}

}  // namespace
