#include "search/container_decode.h"

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/byte_order.h"
#include "base/geometry.h"

namespace {

// Compressed bytes asked of the source at a time, and decoded bytes handed
// to the sink at a time.
constexpr std::size_t kInputBytes = 64 << 10;
constexpr std::size_t kOutputBytes = 64 << 10;
constexpr std::uint32_t kZipDescriptorSignature = 0x08074b50;

struct decoder {
  const byte_source* source;
  const decoded_sink* sink;
  const decode_limits* limits;
  std::uint64_t data_start;  // disk offset of the first compressed byte
  // Bytes of data before the first sector in it that looks foreign, if any.
  std::uint64_t first_foreign_sector = kUnknownSize;
  // A byte that is not zero was read after the first foreign sector began.
  bool nonzero_after_foreign = false;
  std::uint32_t crc = 0;
  bool wants_adler = false;  // zlib data (a PDF stream) ends in an Adler-32
  // A CRC-32 of the decoded data follows or precedes it (zip and gzip
  // members); bzip2, xz and MIME parts check themselves, or not at all.
  bool wants_crc = false;
  std::uint32_t adler = 1;
  decode_result result{decode_end::complete, checksum_state::not_checked, 0, 0, 0};
};

// Hands decoded bytes on, within the bounds; false when decoding stops
// here (`result.end` says why).
bool hand_on(decoder* d, const unsigned char* bytes, std::size_t length) {
  const decode_limits& limits = *d->limits;
  if (d->result.decoded + length > limits.max_decoded) {
    length = static_cast<std::size_t>(limits.max_decoded - d->result.decoded);
    d->result.end = decode_end::size_bound;
  }
  const std::uint64_t decoded = d->result.decoded + length;
  if (decoded > limits.ratio_grace && decoded / limits.max_ratio > d->result.compressed) {
    d->result.end = decode_end::ratio_bound;
    return false;
  }
  if (d->wants_adler)
    d->adler = isal_adler32(d->adler, bytes, length);
  else if (d->wants_crc)
    d->crc = crc32_gzip_refl(d->crc, bytes, length);
  d->result.decoded = decoded;
  if (length > 0 && !d->sink->take(d->sink->state, bytes, length)) {
    d->result.end = decode_end::stopped;
    return false;
  }
  return d->result.end == decode_end::complete;
}

void decode_stored(decoder* d, std::uint64_t size) {
  while (d->result.compressed < size) {
    const unsigned char* data = nullptr;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kInputBytes, size - d->result.compressed));
    const std::size_t got =
        d->source->read(d->source->state, d->data_start + d->result.compressed, want, &data);
    if (got == 0) {
      d->result.end = decode_end::cut_short;
      return;
    }
    d->result.compressed += got;
    if (!hand_on(d, data, got)) return;
  }
}

// Notes whether the `got` bytes read at `fed` hold one that is not zero
// past the first foreign sector's start.
void note_nonzero_after_foreign(decoder* d, const unsigned char* data, std::size_t got,
                                std::uint64_t fed) {
  const std::uint64_t from = d->first_foreign_sector > fed ? d->first_foreign_sector - fed : 0;
  for (std::uint64_t i = from; i < got; ++i)
    if (data[i] != 0) {
      d->nonzero_after_foreign = true;
      return;
    }
}

// Where in `bytes` (the disk's, from `offset`) the first sector starts
// that looks like none of a stream's own: a whole sector of zeros (free
// space), or one that begins another container (the next file).  Deflated
// data seldom holds either (zeros only where it packs long runs of one
// byte), so in a stream that does not end well such a sector marks where
// it was most likely cut off.  `length` when there is none.
std::size_t before_foreign_sector(const unsigned char* bytes, std::size_t length,
                                  std::uint64_t offset) {
  std::size_t at = static_cast<std::size_t>((kSectorSize - offset % kSectorSize) % kSectorSize);
  for (; at + kSectorSize <= length; at += kSectorSize) {
    const unsigned char* sector = bytes + at;
    if (sector[0] == 0 && std::memcmp(sector, sector + 1, kSectorSize - 1) == 0) return at;
    container_header header;
    if ((sector[0] == 0x1f || sector[0] == 'P' || sector[0] == 'B' || sector[0] == 0xFD) &&
        parse_container_header(sector, length - at, &header) == header_verdict::container)
      return at;
  }
  return length;
}

// Deflated data, read no further than `size` bytes where the header gives
// its size: a stream that has not ended by then is damaged.
void decode_deflated(decoder* d, std::uint64_t size) {
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kOutputBytes]);
  if (state == nullptr || output == nullptr) {
    d->result.end = decode_end::not_decodable;
    return;
  }
  isal_inflate_init(state.get());
  std::uint64_t fed = 0;  // compressed bytes given to the inflater
  for (;;) {
    if (state->avail_in == 0) {
      if (fed == size) {
        d->result.end = decode_end::damaged;
        return;
      }
      const unsigned char* data = nullptr;
      const std::uint64_t at = d->data_start + fed;
      // Reads end on sector boundaries, so that every sector is seen whole.
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(kInputBytes - at % kSectorSize, size - fed));
      const std::size_t got = d->source->read(d->source->state, at, want, &data);
      if (d->first_foreign_sector == kUnknownSize && got > 0) {
        const std::size_t foreign = before_foreign_sector(data, got, at);
        if (foreign < got) d->first_foreign_sector = fed + foreign;
      }
      if (d->first_foreign_sector != kUnknownSize && !d->nonzero_after_foreign)
        note_nonzero_after_foreign(d, data, got, fed);
      if (got == 0) {
        d->result.end = decode_end::cut_short;
        return;
      }
      state->next_in = const_cast<unsigned char*>(data);
      state->avail_in = static_cast<std::uint32_t>(got);
      fed += got;
    }
    state->next_out = output.get();
    state->avail_out = kOutputBytes;
    const int rc = isal_inflate(state.get());
    // What the inflater has taken: bytes still held in its bit buffer are
    // not yet part of the stream.
    d->result.compressed =
        fed - state->avail_in - static_cast<std::uint64_t>(state->read_in_length / 8);
    const std::size_t produced = kOutputBytes - state->avail_out;
    if (!hand_on(d, output.get(), produced)) return;
    if (rc < 0) {
      d->result.end = decode_end::damaged;
      return;
    }
    if (state->block_state == ISAL_BLOCK_FINISH) return;
  }
}

// Compressed bytes for a stream decoder that checks its own data (bzip2,
// xz): read in sector-aligned pieces, no further than `size`, and never
// from the first sector that looks foreign (free space, another
// container): the stream most likely ended there, cut off.  False when
// there is nothing more (`*cut`: the stream ran into such a sector or the
// disk's end, not into `size`).
bool next_stream_input(decoder* d, std::uint64_t size, std::uint64_t* fed,
                       const unsigned char** data, std::size_t* got, bool* cut) {
  *cut = false;
  if (*fed == size) return false;
  if (d->first_foreign_sector != kUnknownSize && *fed >= d->first_foreign_sector) {
    *cut = true;
    return false;
  }
  const std::uint64_t at = d->data_start + *fed;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kInputBytes - at % kSectorSize, size - *fed));
  *got = d->source->read(d->source->state, at, want, data);
  if (*got == 0) {
    *cut = true;
    return false;
  }
  // A foreign sector after the one the stream starts in (which its own
  // header may begin).
  const std::size_t skip =
      *fed > 0 ? 0 : std::min<std::size_t>(*got, kSectorSize - at % kSectorSize);
  const std::size_t foreign = skip + before_foreign_sector(*data + skip, *got - skip, at + skip);
  if (foreign < *got) {
    d->first_foreign_sector = *fed + foreign;
    *got = foreign;
    if (*got == 0) {
      *cut = true;
      return false;
    }
  }
  *fed += *got;
  return true;
}

// How a bzip2 or xz stream that stopped making sense ended: cut short
// where it failed within the sector before a foreign one (the rest of a
// cut stream's last sector is what followed it, zeros mostly), else
// damaged.
decode_end failed_stream_end(const decoder& d) {
  const bool at_foreign = d.first_foreign_sector != kUnknownSize &&
                          d.result.compressed + kSectorSize >= d.first_foreign_sector;
  return at_foreign ? decode_end::cut_short : decode_end::damaged;
}

// A stream's compressed bytes as its decoder takes them: a sector at a
// time, so that the decoder waits for input often (a bzip2 decoder then
// waits early in each block, once the block before it has been checked).
struct sector_feed {
  std::uint64_t fed = 0;              // bytes read from the source
  const unsigned char* data = nullptr;
  std::size_t left = 0;               // of `data`, not yet given to the decoder
};

// The next piece for the decoder, of a sector at most; false at the end
// of the stream's bytes, with how it ended in `d->result.end`.
bool next_piece(decoder* d, std::uint64_t size, sector_feed* feed, const unsigned char** piece,
                std::size_t* length) {
  if (feed->left == 0) {
    bool cut = false;
    if (!next_stream_input(d, size, &feed->fed, &feed->data, &feed->left, &cut)) {
      d->result.end = cut ? decode_end::cut_short : decode_end::damaged;
      return false;
    }
  }
  *piece = feed->data;
  *length = std::min<std::size_t>(feed->left, kSectorSize);
  feed->data += *length;
  feed->left -= *length;
  return true;
}

// What the xz decoders of one thread may take together: a stream inside
// another's data is decoded while the one around it is (to read it again),
// so each decoder may take what those under way leave (xz -9 takes 65 MiB;
// a stream that asks for more than is left is not decodable).
constexpr std::uint64_t kXzMemoryBudget = 128ull << 20;
constexpr std::uint64_t kXzLeastMemory = 1ull << 20;
thread_local std::uint64_t xz_memory_in_use = 0;

// A bzip2 stream, its blocks' and its own CRC-32s checked by libbz2.  Of
// a stream that did not end well, only the blocks whose CRC-32 held are
// its own (`verified`): libbz2 hands out a block before it checks it, but
// it checks it before it decodes the next one, which it only waits for
// input in.
void decode_bzip2(decoder* d, std::uint64_t size, std::uint64_t* verified) {
  std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kOutputBytes]);
  bz_stream z{};
  if (output == nullptr || BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) {
    d->result.end = decode_end::not_decodable;
    return;
  }
  sector_feed feed;
  for (;;) {
    if (z.avail_in == 0) {
      const unsigned char* piece = nullptr;
      std::size_t length = 0;
      if (!next_piece(d, size, &feed, &piece, &length)) break;
      z.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(piece));
      z.avail_in = static_cast<unsigned>(length);
    }
    z.next_out = reinterpret_cast<char*>(output.get());
    z.avail_out = kOutputBytes;
    const int rc = BZ2_bzDecompress(&z);
    d->result.compressed = feed.fed - feed.left - z.avail_in;
    const std::size_t produced = kOutputBytes - z.avail_out;
    if (!hand_on(d, output.get(), produced)) break;
    if (rc == BZ_STREAM_END) {
      *verified = d->result.decoded;
      d->result.checksum = checksum_state::verified;
      break;
    }
    if (rc != BZ_OK) {
      d->result.end = rc == BZ_MEM_ERROR ? decode_end::not_decodable : failed_stream_end(*d);
      break;
    }
    if (z.avail_in == 0 && z.avail_out > 0) *verified = d->result.decoded;
  }
  BZ2_bzDecompressEnd(&z);
}

// An xz stream, its blocks' checks and its index checked by liblzma.  What
// a stream cut short decoded is its own, as `xz -dc` prints it, up to the
// sector in which it was cut (the rest of that sector is what followed it,
// which the decoder may have made something of before it failed); of a
// damaged one nothing is (its check is at the end of its one block).
void decode_xz(decoder* d, std::uint64_t size, std::uint64_t* own) {
  std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kOutputBytes]);
  lzma_stream z = LZMA_STREAM_INIT;
  const std::uint64_t limit = xz_memory_in_use + kXzLeastMemory < kXzMemoryBudget
                                  ? kXzMemoryBudget - xz_memory_in_use
                                  : kXzLeastMemory;
  if (output == nullptr || lzma_stream_decoder(&z, limit, 0) != LZMA_OK) {
    d->result.end = decode_end::not_decodable;
    return;
  }
  std::uint64_t counted = 0;  // of xz_memory_in_use, this decoder's
  sector_feed feed;
  std::uint64_t before_last_sector = 0;  // decoded from the sectors before the last one fed
  for (;;) {
    if (z.avail_in == 0) {
      const unsigned char* piece = nullptr;
      std::size_t length = 0;
      if (!next_piece(d, size, &feed, &piece, &length)) {
        if (d->result.end == decode_end::cut_short)
          *own = d->first_foreign_sector == kUnknownSize ? d->result.decoded : before_last_sector;
        break;
      }
      before_last_sector = d->result.decoded;
      z.next_in = piece;
      z.avail_in = length;
    }
    z.next_out = output.get();
    z.avail_out = kOutputBytes;
    const lzma_ret rc = lzma_code(&z, LZMA_RUN);
    const std::uint64_t using_now = lzma_memusage(&z);
    if (using_now > counted) {
      xz_memory_in_use += using_now - counted;
      counted = using_now;
    }
    d->result.compressed = feed.fed - feed.left - z.avail_in;
    const std::size_t produced = kOutputBytes - z.avail_out;
    if (!hand_on(d, output.get(), produced)) {
      *own = d->result.decoded;
      break;
    }
    if (rc == LZMA_STREAM_END) {
      *own = d->result.decoded;
      d->result.checksum = checksum_state::verified;
      break;
    }
    if (rc != LZMA_OK) {
      d->result.end = rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR ||
                              rc == LZMA_OPTIONS_ERROR || rc == LZMA_UNSUPPORTED_CHECK
                          ? decode_end::not_decodable
                          : failed_stream_end(*d);
      if (d->result.end == decode_end::cut_short) *own = before_last_sector;
      break;
    }
  }
  xz_memory_in_use -= counted;
  lzma_end(&z);
}

// A MIME part's text in its charset, handed on as UTF-8; bytes handed on as
// they are where there is no charset, or one the Unicode library does not
// know.
struct text_converter {
  UConverter* converter = nullptr;
  std::unique_ptr<UChar[]> units;
  std::unique_ptr<char[]> utf8;
  ~text_converter() {
    if (converter != nullptr) ucnv_close(converter);
  }
};

constexpr std::size_t kConvertedUnits = 16 << 10;

void open_converter(const std::string& charset, text_converter* out) {
  if (charset.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  out->converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) {
    out->converter = nullptr;
    return;
  }
  out->units.reset(new (std::nothrow) UChar[kConvertedUnits]);
  out->utf8.reset(new (std::nothrow) char[kConvertedUnits * 3]);
  if (out->units == nullptr || out->utf8 == nullptr) {
    ucnv_close(out->converter);
    out->converter = nullptr;
  }
}

bool hand_on_text(decoder* d, text_converter* text, const unsigned char* bytes,
                  std::size_t length) {
  if (text->converter == nullptr) return hand_on(d, bytes, length);
  const char* source = reinterpret_cast<const char*>(bytes);
  const char* const source_end = source + length;
  do {
    UChar* target = text->units.get();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(text->converter, &target, text->units.get() + kConvertedUnits, &source,
                   source_end, nullptr, false, &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return hand_on(d, bytes, length);
    int32_t written = 0;
    UErrorCode to_utf8 = U_ZERO_ERROR;
    u_strToUTF8WithSub(text->utf8.get(), static_cast<int32_t>(kConvertedUnits * 3), &written,
                       text->units.get(), static_cast<int32_t>(target - text->units.get()),
                       0xFFFD, nullptr, &to_utf8);
    if (U_FAILURE(to_utf8) ||
        !hand_on(d, reinterpret_cast<const unsigned char*>(text->utf8.get()),
                 static_cast<std::size_t>(written)))
      return false;
  } while (source < source_end);
  return true;
}

// Bytes of the MIME part's body from the source, `kInputBytes` at a time
// (fewer where it ends): how many; 0 at its end.
std::size_t next_body_bytes(decoder* d, std::uint64_t read, const unsigned char** data) {
  return d->source->read(d->source->state, d->data_start + read, kInputBytes, data);
}

// A base64 body, to the first byte that is none of its alphabet, its
// padding or its line ends: a boundary, an empty line, the next header.
void decode_base64(decoder* d, text_converter* text) {
  std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kOutputBytes]);
  if (output == nullptr) {
    d->result.end = decode_end::not_decodable;
    return;
  }
  std::uint32_t bits = 0, pending = 0;
  std::size_t produced = 0;
  int newlines = 0;
  bool padded = false;
  std::uint64_t read = 0;
  bool ended = false;
  while (!ended) {
    const unsigned char* data = nullptr;
    const std::size_t got = next_body_bytes(d, read, &data);
    if (got == 0) {
      d->result.end = decode_end::cut_short;
      break;
    }
    std::size_t i = 0;
    for (; i < got; ++i) {
      const unsigned char c = data[i];
      int value = -1;
      if (c >= 'A' && c <= 'Z') value = c - 'A';
      else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
      else if (c >= '0' && c <= '9') value = c - '0' + 52;
      else if (c == '+') value = 62;
      else if (c == '/') value = 63;
      if (value >= 0 && !padded) {
        newlines = 0;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
          pending -= 8;
          output[produced++] = static_cast<unsigned char>(bits >> pending);
          bits &= (1u << pending) - 1;
        }
        if (produced == kOutputBytes) {
          if (!hand_on_text(d, text, output.get(), produced)) return;
          produced = 0;
        }
        continue;
      }
      if (c == '=') {
        padded = true;
        continue;
      }
      if (c == '\r' || c == ' ' || c == '\t') continue;
      if (c == '\n' && ++newlines < 2) continue;
      // The body's end: an empty line, data after the padding, a boundary
      // or another byte; a NUL (a sector of zeros) is where it was cut.
      ended = true;
      if (c == 0) d->result.end = decode_end::cut_short;
      break;
    }
    read += i;
    d->result.compressed = read;
  }
  hand_on_text(d, text, output.get(), produced);
}

bool hex_digit(unsigned char c, unsigned* value) {
  if (c >= '0' && c <= '9') *value = c - '0';
  else if (c >= 'A' && c <= 'F') *value = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f') *value = c - 'a' + 10;
  else return false;
  return true;
}

// Whether a line that starts at bytes[0] ends the body: the boundary line
// of its part, or the next message of a mailbox ("From ").
bool ends_body(const unsigned char* bytes, std::size_t length, const std::string& boundary) {
  if (length >= 5 && std::memcmp(bytes, "From ", 5) == 0) return true;
  return !boundary.empty() && length >= boundary.size() &&
         std::memcmp(bytes, boundary.data(), boundary.size()) == 0;
}

// A quoted-printable body, to the line that ends it (a boundary, the next
// message) or a NUL; "=XX" decoded, soft line breaks taken out.
void decode_quoted_printable(decoder* d, text_converter* text, const std::string& boundary) {
  std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kOutputBytes]);
  if (output == nullptr) {
    d->result.end = decode_end::not_decodable;
    return;
  }
  // What deciding at one byte may look at: a boundary line.
  const std::size_t kLookAhead = std::max<std::size_t>(boundary.size(), 5) + 2;
  std::vector<unsigned char> buffer;
  std::size_t produced = 0;
  bool line_start = true;
  std::uint64_t read = 0;  // from the source, into `buffer`
  bool stop = false;
  while (!stop) {
    const unsigned char* data = nullptr;
    const std::size_t got = next_body_bytes(d, read, &data);
    read += got;
    buffer.insert(buffer.end(), data, data + got);
    const bool last = got == 0;
    const std::size_t limit = last ? buffer.size()
                                   : (buffer.size() > kLookAhead ? buffer.size() - kLookAhead : 0);
    std::size_t i = 0;
    while (i < limit) {
      const unsigned char* at = buffer.data() + i;
      const std::size_t left = buffer.size() - i;
      if (at[0] == 0) {
        d->result.end = decode_end::cut_short;
        stop = true;
        break;
      }
      if (line_start && ends_body(at, left, boundary)) {
        stop = true;
        break;
      }
      unsigned high = 0, low = 0;
      std::size_t used = 1;
      unsigned char byte = at[0];
      bool emit = true;
      if (at[0] == '=' && left >= 3 && hex_digit(at[1], &high) && hex_digit(at[2], &low)) {
        byte = static_cast<unsigned char>(high << 4 | low);
        used = 3;
      } else if (at[0] == '=' && left >= 2 && at[1] == '\n') {
        used = 2;
        emit = false;
      } else if (at[0] == '=' && left >= 3 && at[1] == '\r' && at[2] == '\n') {
        used = 3;
        emit = false;
      }
      if (emit) {
        output[produced++] = byte;
        if (produced == kOutputBytes) {
          if (!hand_on_text(d, text, output.get(), produced)) return;
          produced = 0;
        }
      }
      line_start = used == 1 && at[0] == '\n';
      i += used;
    }
    d->result.compressed = read - (buffer.size() - i);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(i));
    if (last && !stop) {
      d->result.end = decode_end::cut_short;
      stop = true;
    }
  }
  hand_on_text(d, text, output.get(), produced);
}

// The CRC-32 stored after the data: a gzip trailer's, or a zip data
// descriptor's (with or without its signature).
bool stored_crc_after_data(const decoder& d, container_kind kind, std::uint32_t* crc) {
  unsigned char bytes[8];
  const std::uint64_t at = d.data_start + d.result.compressed;
  if (read_source(*d.source, at, sizeof bytes, bytes) != sizeof bytes) return false;
  std::uint32_t first = static_cast<std::uint32_t>(little_endian(bytes, 4));
  if (kind == container_kind::zip_member && first == kZipDescriptorSignature)
    first = static_cast<std::uint32_t>(little_endian(bytes + 4, 4));
  *crc = first;
  return true;
}

void check_crc(decoder* d, const container_header& header) {
  if (header.adler32_after_data) {
    unsigned char bytes[4];
    if (read_source(*d->source, d->data_start + d->result.compressed, sizeof bytes, bytes) !=
        sizeof bytes)
      return;
    d->result.checksum = big_endian(bytes, 4) == d->adler ? checksum_state::verified
                                                         : checksum_state::failed;
    return;
  }
  std::uint32_t stored = header.crc32;
  if (!header.crc_in_header && !stored_crc_after_data(*d, header.kind, &stored)) return;
  d->result.checksum = stored == d->crc ? checksum_state::verified : checksum_state::failed;
}

// How many of the bytes before `end` of data from `data_start` on are
// zeros, back to the sector before (a stream cut off inside a sector leaves
// the rest of it as the disk had it).
std::uint64_t trailing_zeros(const byte_source& source, std::uint64_t data_start,
                             std::uint64_t end) {
  const std::uint64_t back = std::min<std::uint64_t>(end, kSectorSize);
  unsigned char tail[kSectorSize];
  const std::size_t got = read_source(source, data_start + end - back, back, tail);
  if (got != back) return 0;
  std::uint64_t zeros = 0;
  while (zeros < back && tail[back - 1 - zeros] == 0) ++zeros;
  return zeros;
}

// What inflating the first `compressed` bytes of deflated data from
// `data_start` on gives, at most `decoded` bytes: with `whole_blocks`, the
// bytes that came whole out of deflate blocks that ended (with a stream
// that stopped on damage or at the ratio bound, the block being decoded may
// be made of whatever followed the stream's real end; zlib's inflate stops
// at block ends, where ISA-L's does not); without, every byte those bytes
// decode to, the last block's included as far as they reach, as gzip -dc
// prints a file that was cut off.  (This runs only on streams that did not
// end well.)
std::uint64_t inflated_before(const byte_source& source, std::uint64_t data_start,
                              std::uint64_t compressed, std::uint64_t decoded, bool whole_blocks) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 0;
  std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kOutputBytes]);
  std::uint64_t fed = 0, whole = 0;
  int rc = Z_OK;
  while (output != nullptr && rc == Z_OK && z.total_out <= decoded) {
    if (z.avail_in == 0) {
      const unsigned char* data = nullptr;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kInputBytes, compressed - fed));
      const std::size_t got =
          want == 0 ? 0 : source.read(source.state, data_start + fed, want, &data);
      if (got == 0) break;
      z.next_in = const_cast<unsigned char*>(data);
      z.avail_in = static_cast<uInt>(got);
      fed += got;
    }
    z.next_out = output.get();
    z.avail_out = kOutputBytes;
    rc = inflate(&z, Z_BLOCK);
    if ((z.data_type & 128) != 0 && z.total_out <= decoded) whole = z.total_out;
  }
  const std::uint64_t all = std::min<std::uint64_t>(z.total_out, decoded);
  inflateEnd(&z);
  return output == nullptr ? 0 : whole_blocks ? whole : all;
}

// The CRC-32 a stored member's data must have: the header's, or the one
// after the data; false when it cannot be read.
bool expected_crc(const decoder& d, const container_header& header, std::uint32_t* crc) {
  if (header.crc_in_header) {
    *crc = header.crc32;
    return true;
  }
  return stored_crc_after_data(d, header.kind, crc);
}

// How much of a stored member's data can be shown to be its own when its
// CRC-32 does not hold for all of it (a size that claims more than the
// member holds takes in whatever follows it on the disk): the longest part
// from its start whose CRC-32 is the one the member gives, none when no
// part's is.
std::uint64_t stored_bytes_shown_own(const decoder& d, const container_header& header) {
  std::uint32_t wanted = 0;
  if (!expected_crc(d, header, &wanted)) return 0;
  const z_crc_t* table = get_crc_table();
  std::uint32_t state = 0xFFFFFFFFu;
  std::uint64_t shown = wanted == 0 ? 0 : kUnknownSize;  // the empty part's CRC is 0
  for (std::uint64_t at = 0; at < d.result.decoded;) {
    const unsigned char* data = nullptr;
    const std::size_t got = d.source->read(
        d.source->state, d.data_start + at,
        static_cast<std::size_t>(std::min<std::uint64_t>(kInputBytes, d.result.decoded - at)),
        &data);
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      state = static_cast<std::uint32_t>(table[(state ^ data[i]) & 0xFF]) ^ (state >> 8);
      if ((state ^ 0xFFFFFFFFu) == wanted) shown = at + i + 1;
    }
    at += got;
  }
  return shown == kUnknownSize ? 0 : shown;
}

}  // namespace

std::size_t read_source(const byte_source& source, std::uint64_t offset, std::size_t length,
                        unsigned char* out) {
  std::size_t done = 0;
  while (done < length) {
    const unsigned char* data = nullptr;
    const std::size_t got = source.read(source.state, offset + done, length - done, &data);
    if (got == 0) break;
    std::memcpy(out + done, data, got);
    done += got;
  }
  return done;
}

decode_result decode_container(const byte_source& source, std::uint64_t start,
                               const container_header& header, const decode_limits& limits,
                               const decoded_sink& sink) {
  decoder d{&source, &sink, &limits, start + header.data_offset - header.lead_bytes};
  d.wants_adler = header.adler32_after_data;
  d.wants_crc = !d.wants_adler && (header.kind == container_kind::zip_member ||
                                   header.kind == container_kind::gzip_member);
  if (header.encrypted || header.method == compression::other ||
      (header.method == compression::stored && header.compressed_size == kUnknownSize)) {
    // (A stored member of unknown size has no end to find: its bytes are
    // on the disk as they are, where the plain search sees them.)
    d.result.end = decode_end::not_decodable;
    return d.result;
  }
  if (header.method == compression::base64 || header.method == compression::quoted_printable) {
    text_converter text;
    open_converter(header.charset, &text);
    if (header.method == compression::base64)
      decode_base64(&d, &text);
    else
      decode_quoted_printable(&d, &text, header.boundary);
    d.result.sound = d.result.decoded;
    return d.result;
  }
  if (header.method == compression::bzip2 || header.method == compression::xz) {
    // The stream checks itself; a zip member's CRC-32 is checked besides.
    std::uint64_t own = 0;
    if (header.method == compression::bzip2)
      decode_bzip2(&d, header.compressed_size, &own);
    else
      decode_xz(&d, header.compressed_size, &own);
    if (d.result.end == decode_end::complete && header.kind == container_kind::zip_member)
      check_crc(&d, header);
    d.result.sound = std::min(own, d.result.decoded);
    return d.result;
  }
  if (header.method == compression::stored)
    decode_stored(&d, header.compressed_size);
  else
    decode_deflated(&d, header.compressed_size);
  if (d.result.end == decode_end::complete) check_crc(&d, header);
  d.result.sound = d.result.decoded;
  // A stored member's data is the disk's own bytes, which the plain search
  // sees: it claims as its own only what its CRC-32 shows to be.
  if (header.method == compression::stored && d.result.checksum != checksum_state::verified)
    d.result.sound = std::min(d.result.decoded, stored_bytes_shown_own(d, header));
  const bool ended_well =
      d.result.end == decode_end::complete && d.result.checksum != checksum_state::failed;
  if (header.method != compression::deflated || ended_well) return d.result;
  // A stream that did not end well: what it decoded is its own up to the
  // end of the last whole block before the damage, or before a foreign
  // sector where it was most likely cut off (it is then said to be cut
  // short).  Running out of disk, or into the size bound, makes up nothing.
  // (The reads go on past the data's end: only a sector it took counts.)
  const bool ran_into_foreign = d.first_foreign_sector < d.result.compressed;
  if (ran_into_foreign && d.result.end != decode_end::ratio_bound) {
    d.result.end = decode_end::cut_short;
    d.result.checksum = checksum_state::not_checked;
  }
  // Cut off where its data is known to stop (zeros before a foreign
  // sector of zeros, which are free space or a file's slack; the end of
  // what the source holds keeps all it decoded): all that the bytes before
  // that decode to is its own.
  // Where the stop is not known (damage, or a foreign sector right after
  // bytes that may be another file's slack), only whole blocks are: the
  // rest of a block decoded from foreign bytes could copy its own text.
  const std::uint64_t own = std::min(d.result.compressed, d.first_foreign_sector);
  // (A true cut: nothing but zeros from there to where decoding failed;
  // zeros inside a stream that goes on are its own packed runs.)
  const std::uint64_t before_zeros =
      ran_into_foreign ? own - trailing_zeros(source, d.data_start, own) : own;
  if (d.result.end == decode_end::cut_short && before_zeros < own && !d.nonzero_after_foreign)
    d.result.sound = inflated_before(source, d.data_start, before_zeros, d.result.decoded, false);
  else if (ran_into_foreign || d.result.end == decode_end::damaged ||
           d.result.end == decode_end::ratio_bound)
    d.result.sound = inflated_before(source, d.data_start, own, d.result.decoded, true);
  return d.result;
}

const char* decode_end_label(decode_end end) {
  switch (end) {
    case decode_end::complete: return "complete";
    case decode_end::cut_short: return "cut short";
    case decode_end::damaged: return "damaged";
    case decode_end::size_bound: return "stopped at the size bound";
    case decode_end::ratio_bound: return "stopped at the ratio bound";
    case decode_end::stopped: return "stopped";
    case decode_end::not_decodable: return "not decodable";
  }
  return "";
}
