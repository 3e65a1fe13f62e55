// What the child that reads the files (logical_pass.h) sends its parent:
// frames of a kind byte, a 32-bit little-endian length and that many bytes.
// The parent reads them as the words of a process that parsed evidence: a
// frame of another kind, longer than the limit, or whose fields do not add
// up to its length, is refused.
//
//   S  a stream whose bytes follow: its file, storage and runs
//   B  bytes of the last stream: file offset, whether they follow the last
//      ones, the bytes
//   W  a warning: what could not be read, and why
//   P  progress: files read so far, and what is being read
//   C  the counts of the reading (content_counts)
//   E  the end: every file was read
//   .  nothing but a sign of life
#ifndef PLATTERHUNT_PASSES_LOGICAL_RECORDS_H_
#define PLATTERHUNT_PASSES_LOGICAL_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/file_contents.h"

constexpr std::size_t kFrameHeaderBytes = 5;
// No frame is longer: a stream's runs are at most a million (25 bytes
// each), its bytes at most a MiB.
constexpr std::size_t kMaxFrameBytes = 32u << 20;
constexpr std::size_t kMaxRunsPerStream = 1000000;

std::string stream_frame(const file_stream& stream);
std::string bytes_frame(std::uint64_t file_offset, bool continues, const unsigned char* data,
                        std::size_t length);
std::string text_frame(char kind, const std::string& text);  // W
std::string progress_frame(std::uint64_t files, const std::string& what);
std::string counts_frame(const content_counts& counts);
std::string end_frame();
std::string alive_frame();

// The kind and length of the frame whose header is at `header`; false for
// a kind that is none of the above or a length past kMaxFrameBytes.
bool read_frame_header(const unsigned char* header, char* kind, std::uint32_t* length);

// Each frame's payload read back; false when it does not read whole.
bool read_stream_frame(const unsigned char* payload, std::size_t length, file_stream* stream);
bool read_bytes_frame(const unsigned char* payload, std::size_t length, std::uint64_t* file_offset,
                      bool* continues, const unsigned char** data, std::size_t* data_length);
bool read_progress_frame(const unsigned char* payload, std::size_t length, std::uint64_t* files,
                         std::string* what);
bool read_counts_frame(const unsigned char* payload, std::size_t length, content_counts* counts);

#endif  // PLATTERHUNT_PASSES_LOGICAL_RECORDS_H_
