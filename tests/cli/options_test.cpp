// What the parser stores; the messages and statuses are checked through the
// real binary in the end-to-end tests.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes args by value because argv needs writable characters. They are gone once the call is over,
// so what a test then reads from options must not point into them.
int parse(std::vector<std::string> args, search_options* options) {
  std::vector<char*> argv;
  static char program[] = "platterhunt";
  argv.push_back(program);
  for (std::string& arg : args) argv.push_back(arg.data());
  // As for main, argv ends in a null pointer that the count leaves out: two arguments give a count
  // of 3 and a null argv[3].
  argv.push_back(nullptr);
  ::testing::internal::CaptureStderr();
  int status = parse_options(static_cast<int>(args.size() + 1), argv.data(), options);
  ::testing::internal::GetCapturedStderr();
  return status;
}

std::string pattern_of(const search_options& options) {
  // The length comes from pattern_length and not from a terminator, so a zero byte in a pattern
  // would not cut the result short.
  return std::string(reinterpret_cast<const char*>(options.pattern), options.pattern_length);
}

TEST(parse_options, defaults) {
  search_options options;
  ASSERT_EQ(parse({}, &options), 0);
  EXPECT_STREQ(options.disk_designator, "1:");
  EXPECT_FALSE(options.start_given);
  EXPECT_FALSE(options.end_given);
  EXPECT_FALSE(options.string_given);
  EXPECT_FALSE(options.mbrsig_given);
  EXPECT_FALSE(options.dump_sectors);
  EXPECT_EQ(options.pattern_length, 0u);
}

TEST(parse_options, designators) {
  struct designator_case {
    const char* argument;
    const char* designator;
  };
  // The switch is matched in either case and even inside another argument. One character after the
  // colon is kept and upper-cased, so 12 selects disk 1, and no character gives an empty
  // designator.
  for (const designator_case& c : std::vector<designator_case>{{"/DISK:2", "2:"},
                                                               {"/DISK:12", "1:"},
                                                               {"/disk:a", "A:"},
                                                               {"/DISK:", ""},
                                                               {"/STRING:/DISK:9", "9:"}}) {
    SCOPED_TRACE(c.argument);
    search_options options;
    ASSERT_EQ(parse({c.argument}, &options), 0);
    // The extra byte is the terminator: "2:" compares three bytes, the empty designator just one.
    EXPECT_EQ(std::memcmp(options.disk_designator, c.designator, std::strlen(c.designator) + 1), 0);
    EXPECT_FALSE(options.string_given);
  }
}

TEST(parse_options, patterns_and_modes) {
  // One object serves all the parses here, so each must replace what the last one stored: the
  // empty /STRING: has to bring the pattern length from 8 back to 0.
  search_options options;
  ASSERT_EQ(parse({"/string:Hello"}, &options), 0);
  EXPECT_TRUE(options.string_given);
  EXPECT_EQ(pattern_of(options), "Hello");

  ASSERT_EQ(parse({"/STRING:abc/DUMP"}, &options), 0);
  // The pattern runs to the end of the argument, so a /DUMP inside it is text, whereas a /DISK:
  // there is obeyed.
  EXPECT_EQ(pattern_of(options), "abc/DUMP");
  EXPECT_FALSE(options.dump_sectors);

  ASSERT_EQ(parse({"/STRING:"}, &options), 0);
  // An empty pattern still counts as given, which a length of 0 alone could not tell from the
  // default.
  EXPECT_TRUE(options.string_given);
  EXPECT_EQ(pattern_of(options), "");

  // Bytes above 0x7F pass through untouched, in the value and the name test.
  ASSERT_EQ(parse({"/STRING:\xC9t\xE9"}, &options), 0);
  EXPECT_EQ(pattern_of(options), "\xC9t\xE9");

  ASSERT_EQ(parse({"/dump", "/mbrsig"}, &options), 0);
  EXPECT_TRUE(options.mbrsig_given);
  EXPECT_TRUE(options.dump_sectors);
  EXPECT_EQ(pattern_of(options), "\x55\xAA");
}

TEST(parse_options, cylinder_values) {
  struct cylinder_case {
    std::vector<std::string> args;
    int status;
    std::int32_t start;
  };
  // A number may have a sign and ends at the first non-digit, so +8x is 8. Values outside 32 bits
  // fail. An argument without digits fails only if no other one supplies a value, whichever comes
  // first.
  for (const cylinder_case& c : std::vector<cylinder_case>{
           {{"/STARTCYL:17"}, 0, 17},
           {{"/STARTCYL:-3"}, 0, -3},
           {{"/STARTCYL:+8x"}, 0, 8},
           {{"/STARTCYL:2147483647"}, 0, 2147483647},
           {{"/STARTCYL:-2147483648"}, 0, -2147483647 - 1},
           {{"/STARTCYL:4", "/STARTCYL:"}, 0, 4},
           {{"/STARTCYL:x", "/STARTCYL:6"}, 0, 6},
           {{"/STARTCYL:2147483648"}, 1, 0},
           {{"/STARTCYL:-"}, 1, 0},
           {{"/STARTCYL:"}, 1, 0},
       }) {
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
    search_options options;
    ASSERT_EQ(parse(c.args, &options), c.status);
    if (c.status == 0) {
      EXPECT_TRUE(options.start_given);
      EXPECT_EQ(options.start_cylinder, c.start);
    }
  }
}

}  // namespace
