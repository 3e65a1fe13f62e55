// The command line as people type it: the disk as an argument, paths that
// hold option names, GNU-style long options, JSON on a pipe, help on
// standard output, keyword lists with stray blanks, and the words of the
// errors a newcomer meets.  Through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Runs the program on a small crafted disk image and compares its exit status and output with the
// exact words expected. The fixture writes a fresh image into its own temporary directory before
// each test, so tests share no state. Each test passes arguments and a disk table entry to run(),
// then reads the status, standard error and standard output from the result. Many tests take one
// run as the baseline and require another spelling of the same command to give identical text, so
// a change of wording in the program matters only where the words are written out here.
const std::string kBanner = "Platterhunt filesystems 1.0.1 - raw disk surface search, read-only\n";

class habits : public ::testing::Test {
 protected:
  void SetUp() override {
    // 6 cylinders of 16 heads and 63 sectors: 6048 sectors, 3096576 bytes. The placements below
    // are cylinder, head, sector counted from 1, byte offset, content; the finds expected later
    // depend on them.
    image_builder disk(6, 16, 63);
    disk.fill_varied(3);
    disk.put(1, 2, 3, 40, "walrus");
    // Offset 508 leaves 4 bytes in sector 4:0:1, so WALR ends that sector and US begins the next.
    // Being upper case, it also makes the expected count of 2 depend on a search that ignores
    // case.
    disk.put(4, 0, 1, 508, "WALRUS");  // across a sector boundary
    // The boot signature in the last two bytes of the first sector, for the /MBRSIG run to find.
    disk.put(0, 0, 1, 510, "\x55\xaa");
    disk.save(dir.file("disk.img"));
  }

  // Runs with the temporary directory as working directory, so bare names such as disk.img or
  // words.txt resolve there and relative outputs land there. The disk table entry goes in
  // separately from the arguments; tests that name the disk as an argument leave it empty or set
  // it to something else.
  run_result run(std::vector<std::string> args, const std::string& disks = "") {
    run_request request;
    request.args = std::move(args);
    request.disks = disks;
    request.cwd = dir.path();
    return run_platterhunt(request);
  }

  temp_dir dir;
};

TEST_F(habits, the_disk_may_be_named_by_its_path) {
  const run_result table = run({"/STRING:walrus"}, dir.file("disk.img"));
  ASSERT_EQ(table.status, 0) << table.err;
  // Anywhere on the command line, PLATTERHUNT_DISKS unset or not.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"/STRING:walrus", dir.file("disk.img")},
                                             {dir.file("disk.img"), "/STRING:walrus"},
                                             {"/STRING:walrus", "disk.img"}}) {
    // Only the relative spelling runs with a table entry, and that names /nowhere.img: matching
    // the baseline shows that the argument wins over the table.
    const run_result named = run(args, args.back() == "disk.img" ? "/nowhere.img" : "");
    EXPECT_EQ(named.status, 0) << named.err;
    std::string expected = table.err;
    if (args.back() == "disk.img") {
      // Named as typed, relative to where it was typed.
      const std::string full = dir.file("disk.img");
      // Only the first mention of the path is replaced, so the report has to name the disk exactly
      // once. Without any mention, find gives npos and replace throws std::out_of_range, which
      // fails the test.
      expected.replace(expected.find(full), full.size(), "disk.img");
    }
    EXPECT_EQ(named.err, expected);
  }
  const run_result listed = run({"/DISKS", dir.file("disk.img")});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.err.find("Info: The command line names 1 disk:\nInfo: Disk 1 is " +
                            dir.file("disk.img") + ": raw image"),
            std::string::npos)
      << listed.err;
}

TEST_F(habits, what_is_neither_an_option_nor_a_disk_is_quoted_as_typed) {
  struct refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // The bare argument Cases resolves to this directory. /Cases/Disk.img is absolute and has
  // nothing to do with it; that path must not exist on the machine running the test.
  std::filesystem::create_directory(dir.file("Cases"));
  const std::vector<refusal> refusals = {
      {{"/STRING:walrus", "/Cases/Disk.img"},
       "Error: \"/Cases/Disk.img\" is neither an option nor a file: No such file or directory; "
       "name a disk by the path of its image or device (platterhunt /STRING:word "
       "/cases/disk.img), or list disks in PLATTERHUNT_DISKS and choose one with /DISK:n\n"},
      {{"/STRING:walrus", "Cases"},
       "Error: \"Cases\" is a directory, not a disk or a disk image: name the image file or the "
       "device, or list disks in PLATTERHUNT_DISKS\n"},
      {{"/STRING:walrus", dir.file("disk.img"), dir.file("disk.img")},
       "Error: Two disks named, " + dir.file("disk.img") + " and " + dir.file("disk.img") +
           ": search one at a time (or name them in PLATTERHUNT_DISKS and choose with "
           "/DISK:n)\n"},
      // A directory that could be read as an option's word is a directory.
      {{"/STRING:walrus", "/tmp"},
       "Error: \"/tmp\" is a directory, not a disk or a disk image: name the image file or the "
       "device, or list disks in PLATTERHUNT_DISKS\n"},
      // Past "--" every argument is the disk, never an option.
      {{"/STRING:walrus", "--", "/DUMP"},
       "Error: \"/DUMP\" is neither an option nor a file: No such file or directory; name a disk "
       "by the path of its image or device (platterhunt /STRING:word /cases/disk.img), or list "
       "disks in PLATTERHUNT_DISKS and choose one with /DISK:n\n"},
      // An option of one word keeps its message, upper-cased as ever.
      {{"-dump"}, "Error: Unknown option -DUMP\n"},
      {{"--stringz=x"}, "Error: Unknown option --stringz=x (the options are listed by --help)\n"},
      {{"--string"}, "Error: --string takes a value: --string=VALUE\n"},
      {{"--dump=yes"}, "Error: --dump takes no value\n"},
  };
  for (const refusal& r : refusals) {
    // The last argument labels the failure, so a new row should end with the argument that tells
    // it apart.
    SCOPED_TRACE(r.args.back());
    const run_result result = run(r.args);
    EXPECT_EQ(result.status, 1);
    // The whole of standard error is compared, so these refusals must come without the banner,
    // unlike the split set refusal further down, which follows it.
    EXPECT_EQ(result.err, r.error);
  }
}

TEST_F(habits, a_value_owns_its_whole_argument) {
  // Paths with option names in them: /dump, /mbrsig, /string:.
  const run_result dumped =
      run({"/STRING:walrus", "/DUMP", "/OUTDIR:" + dir.file("dumps_walrus"),
           "/REPORT:mbrsig_notes.jsonl"},
          dir.file("disk.img"));
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_TRUE(file_exists(dir.file("dumps_walrus/s0000001.sec")));
  // The report was given as a bare name, yet it is expected in the /OUTDIR directory and not in
  // the working directory.
  EXPECT_TRUE(file_exists(dir.file("dumps_walrus/mbrsig_notes.jsonl")));
  std::filesystem::create_directories(dir.file("dump/string:x"));
  write_file(dir.file("dump/string:x/words.txt"), {'w', 'a', 'l', 'r', 'u', 's', '\n'});
  const run_result listed = run({"/STRINGS:" + dir.file("dump/string:x/words.txt")},
                                dir.file("disk.img"));
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Had /string:x been taken out of the path as an option, the keyword would be something other
  // than walrus. The two finds are the lower-case word and the upper-case one that crosses
  // sectors.
  EXPECT_NE(listed.err.find("Info: \"walrus\" found 2 times in 2 sectors"), std::string::npos)
      << listed.err;
}

TEST_F(habits, long_options_are_the_original_ones) {
  struct pair {
    std::vector<std::string> original;
    std::vector<std::string> long_form;
  };
  // The long forms mix --name=value with a value in the next argument, as in --end-cyl 4, so both
  // are covered. Cylinders 1 to 4 just take in both planted words. The dump pair needs separate
  // directories a and b, because a directory that already holds dump files is refused.
  const std::vector<pair> pairs = {
      {{"/STRING:walrus", "/DISK:1", "/STARTCYL:1", "/ENDCYL:4", "/LBA"},
       {"--string=walrus", "--disk=1", "--start-cyl=1", "--end-cyl", "4", "--lba"}},
      {{"/MBRSIG", "/FILES"}, {"--mbrsig", "--files"}},
      {{"/STRING:walrus", "/UTF16", "/DUMP", "/OUTDIR:a"},
       {"--string", "walrus", "--utf16", "--dump", "--outdir=b"}},
      {{"/DISKS"}, {"--disks"}},
  };
  for (const pair& p : pairs) {
    SCOPED_TRACE(p.original.front());
    const run_result original = run(p.original, dir.file("disk.img"));
    const run_result long_form = run(p.long_form, dir.file("disk.img"));
    EXPECT_EQ(long_form.status, original.status);
    // Equal text for the dump pair also means that standard error does not name the output
    // directory, since a and b differ.
    EXPECT_EQ(long_form.err, original.err);
  }
  EXPECT_EQ(read_file(dir.file("a/s0000001.sec")), read_file(dir.file("b/s0000001.sec")));
}

TEST_F(habits, help_and_version_go_to_standard_output) {
  for (const char* help : {"--help", "/HELP", "-h", "/?"}) {
    SCOPED_TRACE(help);
    const run_result result = run({help});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the banner.
    EXPECT_EQ(result.out.rfind(kBanner, 0), 0u);
    EXPECT_NE(result.out.find("--string=TEXT"), std::string::npos);
    EXPECT_EQ(result.out.back(), '\n');
  }
  const run_result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "platterhunt 1.0.1\n");
  EXPECT_EQ(version.err, "");
  // Without a search, the usage stays where the first version put it.
  const run_result usage = run({"/DUMP"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err.rfind(kBanner, 0), 0u);
}

TEST_F(habits, the_json_report_goes_to_a_pipe) {
  if (!have_tool("jq")) GTEST_SKIP() << "jq is needed";
  const run_result to_file = run({"/STRING:walrus", "/REPORT:file.jsonl"}, dir.file("disk.img"));
  ASSERT_EQ(to_file.status, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"/STRING:walrus", "/REPORT:-"},
           {"/STRING:walrus", "--report=-"},
           {"/STRING:walrus", "/REPORT:-", "/FILES"}}) {
    SCOPED_TRACE(args.back());
    const run_result result = run(args, dir.file("disk.img"));
    // Standard error has to begin with the baseline's full text; a prefix is compared because
    // /FILES adds lines after it.
    EXPECT_EQ(result.status, 0);
    // The human report on standard error, as ever.
    EXPECT_EQ(result.err.substr(0, to_file.err.size()), to_file.err);
    write_file(dir.file("out.jsonl"), std::vector<unsigned char>(result.out.begin(), result.out.end()));
    std::string types;
    // jq prints one type per line and tr turns each newline into a blank, which is why the
    // expected strings end in one.
    ASSERT_EQ(run_shell("jq -r .type " + dir.file("out.jsonl") + " | tr '\\n' ' '", &types), 0);
    EXPECT_EQ(types, args.back() == "/FILES" ? "start disk range find find place warning end "
                                             : "start disk range find find end ")
        << result.out;
    // A lone dash means standard output, so no file of that name may appear in the working
    // directory.
    EXPECT_FALSE(file_exists(dir.file("-")));
  }
}

TEST_F(habits, keyword_lists_with_stray_blanks) {
  write_file(dir.file("words.txt"),
             std::vector<unsigned char>({'w', 'a', 'l', 'r', 'u', 's', ' ', '\n', ' ', ' ', '\t', '\n',
                                         '\t', 'o', 't', 't', 'e', 'r', '\n'}));
  const run_result result = run({"/STRINGS:" + dir.file("words.txt")}, dir.file("disk.img"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("Warning: Keyword list " + dir.file("words.txt") +
                            ": spaces or tabs at the start or end of lines 1, 3 are not "
                            "searched for\n"),
            std::string::npos)
      << result.err;
  // "walrus " finds what "walrus" finds; the line of blanks is no keyword.
  EXPECT_NE(result.err.find("Info: \"walrus\" found 2 times in 2 sectors"), std::string::npos);
  // The keywords are walrus and otter; otter is not on the disk, and one keyword without a find
  // still leaves the status at 0.
  EXPECT_NE(result.err.find("Info: 1 of 2 keywords found"), std::string::npos) << result.err;
}

TEST_F(habits, a_later_piece_of_a_split_set_named_alone_is_refused) {
  const std::vector<unsigned char> bytes = read_file(dir.file("disk.img"));
  // Half is 1548288 bytes, exactly 3 cylinders, so the cut falls on a sector boundary. The word in
  // cylinder 1 lies in the first piece and the one in cylinder 4 in the second.
  const std::size_t half = bytes.size() / 2;
  write_file(dir.file("set.001"), std::vector<unsigned char>(bytes.begin(), bytes.begin() + half));
  write_file(dir.file("set.002"), std::vector<unsigned char>(bytes.begin() + half, bytes.end()));
  const run_result refused = run({"/STRING:walrus"}, dir.file("set.002"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, kBanner + "Error: DosPhysicalDisk rc = 0x0000000d\nError: " +
                             dir.file("set.002") +
                             ": a later piece of a split raw image whose first piece is " +
                             dir.file("set.001") +
                             ": name that one to search the whole disk (or this piece alone with " +
                             dir.file("set.002") + "@raw)\n");
  // The @raw suffix has the piece searched as a disk of its own, which lifts the refusal.
  EXPECT_EQ(run({"/STRING:walrus"}, dir.file("set.002") + "@raw").status, 0);
  EXPECT_EQ(run({"/STRING:walrus"}, dir.file("set.001")).status, 0);
}

TEST_F(habits, a_path_keeps_its_case_in_an_error) {
  std::filesystem::create_directory(dir.file("same"));
  // One existing file with a dump file's name is enough for the directory to be refused; its
  // content plays no part in the message checked here.
  write_file(dir.file("same/s0000001.sec"), std::vector<unsigned char>(512, 0));
  const run_result result = run({"/STRING:walrus", "/DUMP", "/OUTDIR:same"}, dir.file("disk.img"));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: same already holds dump files"), std::string::npos)
      << result.err;
}

TEST_F(habits, a_refusal_root_cannot_override_is_said_so) {
  faulty_disk_options options;
  // The mounted disk answers open with EPERM, which must be told apart from a lack of rights that
  // sudo would cure.
  options.refuse_open = EPERM;
  faulty_disk_mount mount(dir, dir.file("disk.img"), options);
  if (!mount.refused().empty()) GTEST_SKIP() << mount.refused();
  const run_result result = run({"/STRING:walrus"}, mount.disk_path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: " + mount.disk_path() +
                            ": Operation not permitted: the system refuses this even to root"),
            std::string::npos)
      << result.err;
  // Advice to use root would mislead here, so the usual hint has to be absent as well as the right
  // words present.
  EXPECT_EQ(result.err.find("run as root or with sudo"), std::string::npos);
}

}  // namespace
