#include "report/sector_dump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string name_of(std::uint32_t ordinal) {
  char name[kDumpNameSize];
  format_dump_name(ordinal, name);
  return name;
}

TEST(format_dump_name, pads_to_seven_digits_and_keeps_longer_ordinals) {
  EXPECT_EQ(name_of(1), "s0000001.sec");
  EXPECT_EQ(name_of(9999999), "s9999999.sec");
  EXPECT_EQ(name_of(12345678), "s12345678.sec");
  EXPECT_EQ(name_of(4294967295u), "s4294967295.sec");
}

// Runs each test inside a fresh directory, as the program runs in its
// current directory.
class sector_dump_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_dir, sizeof previous_dir), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (std::size_t i = 0; i < sector.size(); ++i)
      sector[i] = static_cast<unsigned char>(i * 7 + 3);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_dir), 0); }

  temp_dir dir;
  char previous_dir[4096];
  std::vector<unsigned char> sector = std::vector<unsigned char>(512);
};

mode_t permission_bits(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST_F(sector_dump_test, writes_the_sector_for_its_owner_only) {
  const mode_t old_mask = umask(0);
  const int error = dump_sector(1, sector.data());
  umask(old_mask);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(read_file("s0000001.sec"), sector);
  EXPECT_EQ(permission_bits("s0000001.sec"), 0600u);
}

// A file at the name was made since the run began (another run writing to
// the same directory): it is never replaced, and nothing is left behind.
TEST_F(sector_dump_test, never_replaces_an_existing_file) {
  write_file("s0000002.sec", std::vector<unsigned char>(2000, 'x'));
  chmod("s0000002.sec", 0644);
  EXPECT_EQ(dump_sector(2, sector.data()), kDumpNameTaken);
  EXPECT_EQ(read_file("s0000002.sec"), std::vector<unsigned char>(2000, 'x'));
  EXPECT_EQ(permission_bits("s0000002.sec"), 0644u);
  std::string listing;
  ASSERT_EQ(run_shell("ls -A " + dir.path(), &listing), 0);
  EXPECT_EQ(listing, "s0000002.sec\n");
  EXPECT_STREQ(dump_failure_reason(kDumpNameTaken), "a file of that name is there already");
}

TEST_F(sector_dump_test, never_follows_a_symbolic_link) {
  write_file("target", std::vector<unsigned char>{'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink("target", "s0000003.sec"), 0);
  EXPECT_EQ(dump_sector(3, sector.data()), ELOOP);
  EXPECT_EQ(read_file("target"), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  struct stat info;
  ASSERT_EQ(lstat("s0000003.sec", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // A dangling link is not a way to create a file elsewhere either.
  ASSERT_EQ(symlink("elsewhere", "s0000004.sec"), 0);
  EXPECT_EQ(dump_sector(4, sector.data()), ELOOP);
  EXPECT_FALSE(file_exists("elsewhere"));
}

TEST_F(sector_dump_test, refuses_names_taken_by_other_kinds_of_file) {
  ASSERT_EQ(mkfifo("s0000005.sec", 0600), 0);
  EXPECT_EQ(dump_sector(5, sector.data()), kDumpNotRegularFile);
  ASSERT_EQ(mkdir("s0000006.sec", 0700), 0);
  EXPECT_EQ(dump_sector(6, sector.data()), EISDIR);
  EXPECT_STREQ(dump_failure_reason(kDumpNotRegularFile), "not a regular file");
}

TEST_F(sector_dump_test, a_partly_written_file_is_removed) {
  // A file size limit of 100 bytes cuts the write short, as a full disk
  // would.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = old_limit;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int error = dump_sector(7, sector.data());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(error, EFBIG);
  EXPECT_FALSE(file_exists("s0000007.sec"));
}

TEST_F(sector_dump_test, a_directory_that_takes_no_files) {
  // Even root cannot create a file in a directory that has been removed.
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((dir.path() + "/gone").c_str()), 0);
  EXPECT_EQ(dump_sector(8, sector.data()), ENOENT);
}

}  // namespace
