// The checks of an E01's own metadata, on a sound image made by ewfacquire
// and on copies damaged one way each: what libewf would believe (a chunk
// count it allocates for, a table that points elsewhere) is refused, with
// the reason.
#include "readers/ewf_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using segment = std::vector<unsigned char>;

// The callback through which the checker reads a segment held in memory. It does no bounds check
// of its own, so the checker must stay within the size given in the view.
bool read_bytes(const void* context, std::uint64_t offset, unsigned char* buffer,
                std::size_t length) {
  const segment& bytes = *static_cast<const segment*>(context);
  std::memcpy(buffer, bytes.data() + offset, length);
  return true;
}

// The views point into segments and copy nothing, so the vector must stay alive and unchanged
// during the call. The ends_early result is not looked at here.
APIRET check(const std::vector<segment>& segments, std::string* why) {
  std::vector<ewf_segment_bytes> views;
  for (const segment& s : segments) views.push_back(ewf_segment_bytes{s.size(), read_bytes, &s});
  bool ends_early = false;
  return check_ewf_segments(views, why, &ends_early);
}

std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened to unsigned before the shift, since shifting a promoted int by 24
  // could run into its sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The offset of the descriptor of the `nth` section of `type` (from 0).
std::size_t find_section(const segment& bytes, const std::string& type, int nth = 0) {
  // Sections start after the 13-byte file header. Each begins with a 76-byte descriptor: the type
  // name in the first 16 bytes, the offset of the next section at 16, and a checksum at 72 over
  // the 72 bytes before it.
  std::size_t offset = 13;
  for (;;) {
    const std::string name(reinterpret_cast<const char*>(bytes.data() + offset),
                           strnlen(reinterpret_cast<const char*>(bytes.data() + offset), 16));
    // nth goes down only when the name matches, because && skips the right side otherwise. With
    // nth = 1 the first match lowers it to 0 and the second is returned.
    if (name == type && nth-- == 0) return offset;
    const std::uint64_t next = le64(bytes.data() + offset + 16);
    // The last section points to itself. It has already been compared by then, so 0 means not
    // found, and no section can start at 0.
    if (next == offset) return 0;
    offset = next;
  }
}

// A descriptor's checksum made right again after a change.
void reseal_descriptor(segment* bytes, std::size_t offset) {
  put32(bytes->data() + offset + 72, adler32(bytes->data() + offset, 72));
}

class ewf_check : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_shell("command -v ewfacquire >/dev/null") != 0)
      GTEST_SKIP() << "ewfacquire (package ewf-tools) is needed";
    // 3 MiB that do not compress, in segments of 1 MiB: three segments and
    // a fourth with what is left, each with a table and its backup copy.
    image_builder disk(6, 16, 63);
    for (std::size_t i = 0; i < disk.bytes.size(); ++i)
      disk.bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    disk.save(dir.file("disk.raw"));
    std::string output;
    // Without compression the segments keep the size of the data, so the 1 MiB limit really splits
    // the image.
    ASSERT_EQ(run_shell("ewfacquire -u -q -t " + dir.file("disk") + " -c none -S 1MiB -f encase6 " +
                            dir.file("disk.raw") + " 2>&1",
                        &output),
              0)
        << output;
    for (const char* name : {"disk.E01", "disk.E02", "disk.E03", "disk.E04"})
      if (file_exists(dir.file(name))) sound.push_back(read_file(dir.file(name)));
    // The damages below index segments up to (*s)[2], so fewer than three would leave them nothing
    // to change.
    ASSERT_GE(sound.size(), 3u);
  }

  temp_dir dir;
  // The undamaged segments in order; tests change copies of them.
  std::vector<segment> sound;
};

TEST_F(ewf_check, a_sound_image_passes) {
  std::string why;
  EXPECT_EQ(check(sound, &why), NO_ERROR) << why;
}

TEST_F(ewf_check, damaged_metadata_is_refused_with_its_reason) {
  struct damage {
    const char* name;
    std::function<void(std::vector<segment>*)> apply;
    const char* why;
  };
  const std::vector<damage> damages = {
      {"the volume claims 0x7ffffff chunks (libewf took 1 GB for it)",
       [](std::vector<segment>* s) {
         segment& first = (*s)[0];
         const std::size_t volume = find_section(first, "volume");
         // The chunk count is 4 bytes into the section's data, after the 76-byte descriptor. The
         // descriptor's checksum does not cover it, so nothing needs resealing there.
         put32(first.data() + volume + 76 + 4, 0x7ffffff);
       },
       "its volume section claims 134217727 chunks, and its tables list "},
      {"a table's entries swapped, its backup not",
       [](std::vector<segment>* s) {
         segment& second = (*s)[1];
         // A table's 4-byte entries follow the descriptor and a 24-byte header. Swapping the
         // entries at bytes 8 and 12 leaves values that were valid before, so it is the comparison
         // with table2 that has to notice.
         unsigned char* entries = second.data() + find_section(second, "table") + 76 + 24;
         unsigned char keep[4];
         std::memcpy(keep, entries + 8, 4);
         std::memcpy(entries + 8, entries + 12, 4);
         std::memcpy(entries + 12, keep, 4);
       },
       "a table of segment 2 and its backup copy differ"},
      {"a table entry pointing past its file",
       [](std::vector<segment>* s) {
         segment& third = (*s)[2];
         // Both copies get the same bad entry. If only one had it, the table and its backup would
         // differ, and that is a different refusal.
         for (const char* type : {"table", "table2"}) {
           unsigned char* entries = third.data() + find_section(third, type) + 76 + 24;
           put32(entries + 4, 0x7ffffff0);
         }
       },
       "a table of segment 3 names a chunk outside its file"},
      {"a table that claims more entries than it holds",
       [](std::vector<segment>* s) {
         segment& first = (*s)[0];
         unsigned char* header = first.data() + find_section(first, "table") + 76;
         // At 4 bytes an entry, 0x40000000 entries take 2^32 bytes, which is 0 in 32-bit
         // arithmetic, so a size check done in 32 bits would let this count through.
         put32(header, 0x40000000);
         // The header's checksum is made right again so that the count itself is what gets
         // refused.
         put32(header + 20, adler32(header, 20));
       },
       "a table section of segment 1 claims 1073741824 entries, more than it holds"},
      {"a section descriptor that fails its checksum",
       [](std::vector<segment>* s) { (*s)[1][find_section((*s)[1], "sectors") + 30] ^= 1; },
       "fails its checksum"},
      {"a chain of sections that points backwards",
       [](std::vector<segment>* s) {
         segment& first = (*s)[0];
         const std::size_t sectors = find_section(first, "sectors");
         // Offset 13 is the first section, so following this link would go round forever. The
         // field is 8 bytes, written as two halves, and the descriptor is resealed so that its
         // checksum does not fail first.
         put32(first.data() + sectors + 16, 13);
         put32(first.data() + sectors + 20, 0);
         reseal_descriptor(&first, sectors);
       },
       "the sectors section of segment 1 points back to an earlier section"},
      {"a segment cut short inside its sections",
       [](std::vector<segment>* s) { (*s)[1].resize(find_section((*s)[1], "table") + 40); },
       "segment 2 is cut short: its sectors section runs past the end of the file"},
      {"the last segment missing", [](std::vector<segment>* s) { s->pop_back(); },
       "is not the last of the set"},
      {"sectors of 0 bytes",
       [](std::vector<segment>* s) {
         segment& first = (*s)[0];
         put32(first.data() + find_section(first, "volume") + 76 + 12, 0);
       },
       "its volume section gives 0-byte sectors"},
      {"a segment that is not one", [](std::vector<segment>* s) { (*s)[2][1] = 'X'; },
       "segment 3 does not begin as an E01 segment does"},
  };
  for (const damage& d : damages) {
    SCOPED_TRACE(d.name);
    // A fresh copy for each damage, so that one never adds to another.
    std::vector<segment> segments = sound;
    d.apply(&segments);
    std::string why;
    EXPECT_EQ(check(segments, &why), ERROR_INVALID_DATA);
    // Only part of the message is compared, as some reasons go on with details that the table
    // leaves out.
    EXPECT_NE(why.find(d.why), std::string::npos) << why;
  }
}

// The same chunk count as in the first damage, this time through the whole program. Even 8 bytes
// for each of 134217727 chunks would take about 1 GiB, so the refusal has to come before any such
// allocation.
TEST_F(ewf_check, the_program_refuses_a_chunk_count_within_256_mb) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "a memory limit cannot apply under AddressSanitizer";
  std::vector<segment> segments = sound;
  segment& first = segments[0];
  put32(first.data() + find_section(first, "volume") + 76 + 4, 0x7ffffff);
  const std::string bad = dir.file("bad");
  ASSERT_EQ(run_shell("mkdir " + bad), 0);
  for (std::size_t i = 0; i < segments.size(); ++i)
    write_file(bad + "/disk.E0" + std::to_string(i + 1), segments[i]);
  run_request request;
  request.args = {"/STRING:anything"};
  request.disks = bad + "/disk.E01";
  request.memory_limit = 256ul << 20;
  const run_result result = run_platterhunt(request);
  EXPECT_EQ(result.status, 1);
  // 0x0000000d is 13, ERROR_INVALID_DATA, the code the checker returns for damaged metadata.
  EXPECT_NE(result.err.find("Error: DosPhysicalDisk rc = 0x0000000d\nError: " + bad +
                            "/disk.E01: a damaged E01 image: its volume section claims 134217727 "
                            "chunks, and its tables list "),
            std::string::npos)
      << result.err;
}

TEST(adler32, matches_known_values) {
  // Known values of the checksum (RFC 1950).
  const std::string wiki = "Wikipedia";
  EXPECT_EQ(adler32(reinterpret_cast<const unsigned char*>(wiki.data()), wiki.size()), 0x11E60398u);
  // With no bytes the sums keep their starting values, a = 1 and b = 0, which gives 1. The null
  // pointer must not be read.
  EXPECT_EQ(adler32(nullptr, 0), 1u);
  // Long enough that the sums must be reduced on the way.
  const std::vector<unsigned char> ones(100000, 0xFF);
  // A plain reference that reduces after each byte. Unreduced, b would grow to about 1.3 million
  // million over these 100000 bytes, far past 32 bits.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : ones) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(ones.data(), ones.size()), b << 16 | a);
}

}  // namespace
