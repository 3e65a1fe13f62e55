/*
 * Packs each record into one byte string and reads payloads back field by field. The writers
 * append their fields to a payload, and framed puts the kind and length in front. On the way back
 * read_frame_header judges the header first, and the kind it gives tells which payload reader
 * applies. The readers take fields in exactly the order the writers put them, since nothing in a
 * payload names its fields, so a change on one side needs the same change on the other.
 */
#include "passes/logical_records.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

// Lowest byte first, whatever the machine's own order: 0x1234 in 4 bytes goes out as 34 12 00 00.
// Bits above the given width are dropped.
void put_number(std::string* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string* out, const std::string& text) {
  put_number(out, text.size(), 4);
  out->append(text);
}

std::string framed(char kind, const std::string& payload) {
  std::string frame(1, kind);
  put_number(&frame, payload.size(), 4);
  return frame + payload;
}

// Reads fields off a payload, each only where the payload still holds it.
struct field_reader {
  const unsigned char* at;
  std::size_t left;
  // Once false it stays false and later takes yield 0 or an empty string, so a caller may take
  // many fields and test this once after them.
  bool good;
};

std::uint64_t take_number(field_reader* reader, int bytes) {
  if (!reader->good || reader->left < static_cast<std::size_t>(bytes)) {
    reader->good = false;
    return 0;
  }
  const std::uint64_t value = little_endian(reader->at, bytes);
  reader->at += bytes;
  reader->left -= static_cast<std::size_t>(bytes);
  return value;
}

std::string take_text(field_reader* reader) {
  const std::uint64_t length = take_number(reader, 4);
  // The length is held against what is left before the string is built: a prefix of 100 with 10
  // bytes left fails instead of reading past the payload.
  if (!reader->good || length > reader->left) {
    reader->good = false;
    return "";
  }
  std::string text(reinterpret_cast<const char*>(reader->at), static_cast<std::size_t>(length));
  reader->at += length;
  reader->left -= static_cast<std::size_t>(length);
  return text;
}

}  // namespace

std::string stream_frame(const file_stream& stream) {
  std::string payload;
  // A negative partition survives the trip: -1 goes out as FF FF FF FF, and the reader's cast
  // through int32_t restores the sign.
  put_number(&payload, static_cast<std::uint32_t>(stream.partition), 4);
  put_number(&payload, stream.entry, 8);
  put_number(&payload, stream.deleted ? 1 : 0, 1);
  put_number(&payload, static_cast<std::uint8_t>(stream.storage), 1);
  put_number(&payload, stream.size, 8);
  put_number(&payload, stream.unit_bytes, 8);
  put_text(&payload, stream.file_system);
  put_text(&payload, stream.path);
  put_text(&payload, stream.stream);
  put_number(&payload, stream.runs.size(), 4);
  for (const stream_run& run : stream.runs) {
    put_number(&payload, run.file_offset, 8);
    put_number(&payload, run.disk_offset, 8);
    put_number(&payload, run.length, 8);
    put_number(&payload, run.sparse ? 1 : 0, 1);
  }
  return framed('S', payload);
}

std::string bytes_frame(std::uint64_t file_offset, bool continues, const unsigned char* data,
                        std::size_t length) {
  std::string payload;
  put_number(&payload, file_offset, 8);
  put_number(&payload, continues ? 1 : 0, 1);
  payload.append(reinterpret_cast<const char*>(data), length);
  return framed('B', payload);
}

std::string text_frame(char kind, const std::string& text) { return framed(kind, text); }

std::string progress_frame(std::uint64_t files, const std::string& what) {
  std::string payload;
  put_number(&payload, files, 8);
  payload += what;
  return framed('P', payload);
}

std::string counts_frame(const content_counts& counts) {
  std::string payload;
  // The order must match the fields array in read_counts_frame.
  for (std::uint64_t value : {counts.files, counts.streams, counts.fragmented, counts.joins,
                              counts.compressed, counts.resident, counts.not_read, counts.bytes})
    put_number(&payload, value, 8);
  return framed('C', payload);
}

std::string end_frame() { return framed('E', ""); }
std::string alive_frame() { return framed('.', ""); }

bool read_frame_header(const unsigned char* header, char* kind, std::uint32_t* length) {
  *kind = static_cast<char>(header[0]);
  *length = static_cast<std::uint32_t>(little_endian(header + 1, 4));
  // strchr also matches the zero that ends its string, so a zero kind byte has to be ruled out
  // apart.
  return std::strchr("SBWPCE.", *kind) != nullptr && *kind != '\0' && *length <= kMaxFrameBytes;
}

bool read_stream_frame(const unsigned char* payload, std::size_t length, file_stream* stream) {
  field_reader reader{payload, length, true};
  stream->partition = static_cast<int>(static_cast<std::int32_t>(take_number(&reader, 4)));
  stream->entry = take_number(&reader, 8);
  stream->deleted = take_number(&reader, 1) != 0;
  const std::uint64_t storage = take_number(&reader, 1);
  // Tested before the cast, so that no number above resident gets into the enum. A missing byte
  // reads as 0 and passes here, but the reader.good test below refuses it.
  if (storage > static_cast<std::uint8_t>(stream_storage::resident)) return false;
  stream->storage = static_cast<stream_storage>(storage);
  stream->size = take_number(&reader, 8);
  stream->unit_bytes = take_number(&reader, 8);
  stream->file_system = take_text(&reader);
  stream->path = take_text(&reader);
  stream->stream = take_text(&reader);
  const std::uint64_t runs = take_number(&reader, 4);
  // A run takes 8 + 8 + 8 + 1 = 25 bytes, so two runs need exactly 50 left. This stands before
  // reserve so that memory is set aside only for runs the payload really holds.
  if (!reader.good || runs > kMaxRunsPerStream || runs * 25 != reader.left) return false;
  stream->runs.clear();
  stream->runs.reserve(static_cast<std::size_t>(runs));
  std::uint64_t next_offset = 0;
  for (std::uint64_t i = 0; i < runs; ++i) {
    stream_run run{};
    run.file_offset = take_number(&reader, 8);
    run.disk_offset = take_number(&reader, 8);
    run.length = take_number(&reader, 8);
    run.sparse = take_number(&reader, 1) != 0;
    // In file order, each within the numbers' range.
    if (run.file_offset < next_offset || run.length > UINT64_MAX - run.file_offset ||
        run.length > UINT64_MAX - run.disk_offset)
      return false;
    // Cannot wrap after the check above. After a run at 0 of 4096 bytes the next may start at 4096
    // or leave a gap, but not at 4095.
    next_offset = run.file_offset + run.length;
    stream->runs.push_back(run);
  }
  return reader.good && (stream->storage != stream_storage::compressed || stream->unit_bytes > 0);
}

// *data points into the payload, not to a copy, so it lasts only as long as that buffer. A frame
// without data bytes is refused.
bool read_bytes_frame(const unsigned char* payload, std::size_t length, std::uint64_t* file_offset,
                      bool* continues, const unsigned char** data, std::size_t* data_length) {
  field_reader reader{payload, length, true};
  *file_offset = take_number(&reader, 8);
  *continues = take_number(&reader, 1) != 0;
  *data = reader.at;
  *data_length = reader.left;
  return reader.good && *data_length > 0 && *data_length <= UINT64_MAX - *file_offset;
}

bool read_progress_frame(const unsigned char* payload, std::size_t length, std::uint64_t* files,
                         std::string* what) {
  field_reader reader{payload, length, true};
  *files = take_number(&reader, 8);
  if (!reader.good) return false;
  what->assign(reinterpret_cast<const char*>(reader.at), reader.left);
  return true;
}

bool read_counts_frame(const unsigned char* payload, std::size_t length, content_counts* counts) {
  field_reader reader{payload, length, true};
  std::uint64_t* fields[] = {&counts->files,    &counts->streams,    &counts->fragmented,
                             &counts->joins,    &counts->compressed, &counts->resident,
                             &counts->not_read, &counts->bytes};
  for (std::uint64_t* field : fields) *field = take_number(&reader, 8);
  return reader.good && reader.left == 0;
}
