// The frames the reader of the files sends its parent: each reads back as
// written whatever bytes its names hold, and a frame that is not whole, of
// another kind, too long, or whose runs are out of order is refused.
#include "passes/logical_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct frame {
  char kind;
  std::string payload;
};

// The frame's header checked and taken off.
frame split(const std::string& bytes) {
  frame out{0, ""};
  std::uint32_t length = 0;
  EXPECT_GE(bytes.size(), kFrameHeaderBytes);
  EXPECT_TRUE(
      read_frame_header(reinterpret_cast<const unsigned char*>(bytes.data()), &out.kind, &length));
  EXPECT_EQ(length, bytes.size() - kFrameHeaderBytes);
  out.payload = bytes.substr(kFrameHeaderBytes);
  return out;
}

const unsigned char* data_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

file_stream sample_stream() {
  return file_stream{
      5,
      "ntfs",
      "/a\tb\n\x1b[31m\xff",
      "hid\xc3\xa4"
      "den:$DATA",
      1234567890123ull,
      true,
      987654321,
      stream_storage::compressed,
      65536,
      {{0, 18874368, 40960, false}, {40960, 0, 24576, true}, {65536, 1u << 30, 4096, false}}};
}

TEST(logical_records, a_stream_reads_back_as_written) {
  const file_stream sent = sample_stream();
  const frame got = split(stream_frame(sent));
  EXPECT_EQ(got.kind, 'S');
  file_stream read{};
  ASSERT_TRUE(read_stream_frame(data_of(got.payload), got.payload.size(), &read));
  EXPECT_EQ(read.partition, 5);
  EXPECT_EQ(read.file_system, "ntfs");
  EXPECT_EQ(read.path, sent.path);
  EXPECT_EQ(read.stream, sent.stream);
  EXPECT_EQ(read.entry, sent.entry);
  EXPECT_TRUE(read.deleted);
  EXPECT_EQ(read.size, sent.size);
  EXPECT_EQ(read.storage, stream_storage::compressed);
  EXPECT_EQ(read.unit_bytes, 65536u);
  ASSERT_EQ(read.runs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.runs[i].file_offset, sent.runs[i].file_offset);
    EXPECT_EQ(read.runs[i].disk_offset, sent.runs[i].disk_offset);
    EXPECT_EQ(read.runs[i].length, sent.runs[i].length);
    EXPECT_EQ(read.runs[i].sparse, sent.runs[i].sparse);
  }
}

TEST(logical_records, bytes_progress_and_counts_read_back) {
  const std::string data("\0\x01text\xff", 7);
  frame got = split(bytes_frame(4096, true, data_of(data), data.size()));
  EXPECT_EQ(got.kind, 'B');
  std::uint64_t offset = 0;
  bool continues = false;
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  ASSERT_TRUE(read_bytes_frame(data_of(got.payload), got.payload.size(), &offset, &continues,
                               &bytes, &length));
  EXPECT_EQ(offset, 4096u);
  EXPECT_TRUE(continues);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), data);

  got = split(progress_frame(77, "ntfs"));
  std::uint64_t files = 0;
  std::string what;
  ASSERT_TRUE(read_progress_frame(data_of(got.payload), got.payload.size(), &files, &what));
  EXPECT_EQ(files, 77u);
  EXPECT_EQ(what, "ntfs");

  const content_counts sent{1, 2, 3, 4, 5, 6, 7, 1ull << 40};
  got = split(counts_frame(sent));
  content_counts read{};
  ASSERT_TRUE(read_counts_frame(data_of(got.payload), got.payload.size(), &read));
  EXPECT_EQ(read.files, 1u);
  EXPECT_EQ(read.joins, 4u);
  EXPECT_EQ(read.not_read, 7u);
  EXPECT_EQ(read.bytes, 1ull << 40);
}

TEST(logical_records, what_is_not_a_frame_is_refused) {
  char kind = 0;
  std::uint32_t length = 0;
  const unsigned char unknown[] = {'X', 0, 0, 0, 0};
  const unsigned char nul[] = {0, 0, 0, 0, 0};
  const unsigned char too_long[] = {'B', 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(read_frame_header(unknown, &kind, &length));
  EXPECT_FALSE(read_frame_header(nul, &kind, &length));
  EXPECT_FALSE(read_frame_header(too_long, &kind, &length));

  const std::string whole = split(stream_frame(sample_stream())).payload;
  file_stream read{};
  // Every stream frame cut short, or with a byte too many.
  for (std::size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_FALSE(read_stream_frame(data_of(whole), cut, &read)) << cut;
  const std::string longer = whole + "x";
  EXPECT_FALSE(read_stream_frame(data_of(longer), longer.size(), &read));

  struct bad_stream {
    const char* what;
    file_stream stream;
  };
  file_stream backwards = sample_stream();
  backwards.runs[2].file_offset = 100;  // before the run ahead of it ends
  file_stream wrapping = sample_stream();
  wrapping.runs[2].length = UINT64_MAX;
  file_stream no_unit = sample_stream();
  no_unit.unit_bytes = 0;
  const bad_stream cases[] = {{"runs out of order", backwards},
                              {"a run past the numbers' range", wrapping},
                              {"compressed without a unit", no_unit}};
  for (const bad_stream& bad : cases) {
    const std::string payload = split(stream_frame(bad.stream)).payload;
    EXPECT_FALSE(read_stream_frame(data_of(payload), payload.size(), &read)) << bad.what;
  }
  std::string storage = whole;
  storage[4 + 8 + 1] = 7;  // no such storage
  EXPECT_FALSE(read_stream_frame(data_of(storage), storage.size(), &read));

  std::uint64_t offset = 0;
  bool continues = false;
  const unsigned char* bytes = nullptr;
  std::size_t data_length = 0;
  const std::string empty = split(bytes_frame(1, false, nullptr, 0)).payload;
  EXPECT_FALSE(
      read_bytes_frame(data_of(empty), empty.size(), &offset, &continues, &bytes, &data_length));
  const std::string past_end =
      split(bytes_frame(UINT64_MAX, false, data_of(std::string("ab")), 2)).payload;
  EXPECT_FALSE(read_bytes_frame(data_of(past_end), past_end.size(), &offset, &continues, &bytes,
                                &data_length));
}

TEST(file_contents, joins_are_where_the_next_piece_lies_elsewhere) {
  const std::vector<stream_run> runs = {
      {0, 4096, 1024, false},       // then one right after it on the disk: no join
      {1024, 5120, 1024, false},    // then one elsewhere: a join at 2048
      {2048, 90000, 512, false},    // then a sparse run: a join at 2560
      {2560, 0, 1024, true},        // sparse to sparse: none
      {3584, 0, 512, true},         // then data again: a join at 4096
      {4096, 100000, 1024, false},  // then a gap (data not loaded): none
      {8192, 200000, 1024, false},
  };
  EXPECT_EQ(stream_joins(runs, 9216), (std::vector<std::uint64_t>{2048, 2560, 4096}));
  // A join at or past the stream's end is none.
  EXPECT_EQ(stream_joins(runs, 2048), (std::vector<std::uint64_t>{}));
  using window = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(join_windows({2048, 2560, 4096}, 9216, 300),
            (std::vector<window>{{1748, 2860}, {3796, 4396}}));
  // Overlapping ones made one, held within the stream.
  EXPECT_EQ(join_windows({100, 600, 950}, 1000, 300), (std::vector<window>{{0, 1000}}));
  EXPECT_EQ(join_windows({100, 950}, 1000, 300), (std::vector<window>{{0, 400}, {650, 1000}}));
}

}  // namespace
