// Containers as writers make them (zlib for gzip and deflate, zip local
// headers laid out by hand), found among other bytes, their headers read,
// and their data decoded: whole, cut short, damaged, encrypted and as a
// decompression bomb.  Decoding must never give a byte the container does
// not hold before the place where it stops.
#include "search/container_decode.h"
#include "search/containers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

void put_le(bytes_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::string text_of(std::size_t length, unsigned seed) {
  static const char* words[] = {"minutes ", "board ", "quartz ", "ledger ", "approved ", "the "};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < length) text += words[rng() % 6];
  text.resize(length);
  return text;
}

std::uint32_t crc_of(const std::string& text) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

struct zip_options {
  int method = 8;
  bool descriptor = false;
  bool descriptor_signature = true;
  bool encrypted = false;
  // The sizes as ZIP64 writes them: 0xFFFFFFFF in the header and the real
  // ones in its extra field, or 8 bytes each in the descriptor.
  bool zip64 = false;
};

// One zip member as a zip writer lays it out: local header, name, data
// and, with a descriptor, the CRC and sizes after the data.
bytes_t zip_member(const std::string& name, const std::string& text, const zip_options& o) {
  const bytes_t data = o.method == 8 ? deflated(text, -15) : bytes_t(text.begin(), text.end());
  bytes_t out;
  put_le(&out, 0x04034b50, 4);
  put_le(&out, o.zip64 ? 45 : 20, 2);  // the version needed to extract
  put_le(&out, (o.descriptor ? 8 : 0) | (o.encrypted ? 1 : 0), 2);
  put_le(&out, o.method, 2);
  put_le(&out, 0, 4);  // time and date
  put_le(&out, o.descriptor ? 0 : crc_of(text), 4);
  put_le(&out, o.zip64 ? 0xFFFFFFFFu : o.descriptor ? 0 : data.size(), 4);
  put_le(&out, o.zip64 ? 0xFFFFFFFFu : o.descriptor ? 0 : text.size(), 4);
  put_le(&out, name.size(), 2);
  put_le(&out, o.zip64 ? 20 : 0, 2);
  out.insert(out.end(), name.begin(), name.end());
  if (o.zip64) {
    put_le(&out, 0x0001, 2);
    put_le(&out, 16, 2);
    put_le(&out, o.descriptor ? 0 : text.size(), 8);
    put_le(&out, o.descriptor ? 0 : data.size(), 8);
  }
  out.insert(out.end(), data.begin(), data.end());
  if (o.descriptor) {
    const int size_bytes = o.zip64 ? 8 : 4;
    if (o.descriptor_signature) put_le(&out, 0x08074b50, 4);
    put_le(&out, crc_of(text), 4);
    put_le(&out, data.size(), size_bytes);
    put_le(&out, text.size(), size_bytes);
  }
  return out;
}

// A disk of `bytes`, read a few bytes at a time so that every seam is
// crossed.
struct memory_disk {
  bytes_t bytes;
  std::size_t step = 4093;
};

std::size_t read_memory(void* state, std::uint64_t offset, std::size_t want,
                        const unsigned char** data) {
  const memory_disk* disk = static_cast<const memory_disk*>(state);
  if (offset >= disk->bytes.size()) return 0;
  *data = disk->bytes.data() + offset;
  return std::min({want, disk->step, static_cast<std::size_t>(disk->bytes.size() - offset)});
}

bool keep_bytes(void* state, const unsigned char* bytes, std::size_t length) {
  static_cast<std::string*>(state)->append(reinterpret_cast<const char*>(bytes), length);
  return true;
}

// Decodes the container at `start` of `disk`; its decoded bytes in `*out`.
decode_result decode_at(memory_disk* disk, std::size_t start, std::string* out,
                        const decode_limits& limits = kDefaultDecodeLimits) {
  container_header header{};
  const std::size_t available = disk->bytes.size() - start;
  EXPECT_EQ(parse_container_header(disk->bytes.data() + start, available, &header),
            header_verdict::container);
  return decode_container(byte_source{disk, read_memory}, start, header, limits,
                          decoded_sink{out, keep_bytes});
}

TEST(containers, gzip_headers_as_writers_make_them) {
  const bytes_t plain = deflated("x", 31);
  // FEXTRA, FNAME, FCOMMENT and FHCRC, all at once.
  bytes_t full = {0x1f, 0x8b, 8, 0x04 | 0x08 | 0x10 | 0x02, 0, 0, 0, 0, 0, 3};
  put_le(&full, 4, 2);
  full.insert(full.end(), {'a', 'b', 'c', 'd'});
  for (char c : std::string("notes.txt")) full.push_back(static_cast<unsigned char>(c));
  full.push_back(0);
  full.insert(full.end(), {'h', 'i', 0});
  full.insert(full.end(), {0x12, 0x34});
  const struct {
    const char* what;
    bytes_t bytes;
    header_verdict verdict;
    std::uint64_t data_offset;
    std::string name;
  } cases[] = {
      {"zlib's own", plain, header_verdict::container, 10, ""},
      {"every optional field", full, header_verdict::container, full.size(), "notes.txt"},
      {"reserved flag set", {0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 3}, header_verdict::not_a_container, 0, ""},
      {"an unknown system", {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 77}, header_verdict::not_a_container, 0, ""},
      {"odd extra flags", {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 9, 3}, header_verdict::not_a_container, 0, ""},
      {"cut in its name", {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'}, header_verdict::cut_short, 0, ""},
      {"cut in its fixed part", {0x1f, 0x8b, 8, 0, 0}, header_verdict::cut_short, 0, ""},
  };
  for (const auto& c : cases) {
    container_header header{};
    EXPECT_EQ(parse_container_header(c.bytes.data(), c.bytes.size(), &header), c.verdict) << c.what;
    if (c.verdict != header_verdict::container) continue;
    EXPECT_EQ(header.kind, container_kind::gzip_member) << c.what;
    EXPECT_EQ(header.data_offset, c.data_offset) << c.what;
    EXPECT_EQ(header.name, c.name) << c.what;
  }
}

TEST(containers, zip_local_headers_say_how_their_data_is_kept) {
  const std::string text = text_of(5000, 1);
  container_header header{};
  const bytes_t member = zip_member("word/document.xml", text, {});
  ASSERT_EQ(parse_container_header(member.data(), member.size(), &header),
            header_verdict::container);
  EXPECT_EQ(header.kind, container_kind::zip_member);
  EXPECT_EQ(header.method, compression::deflated);
  EXPECT_EQ(header.name, "word/document.xml");
  EXPECT_EQ(header.data_offset, 30u + 17u);
  EXPECT_TRUE(header.crc_in_header);
  EXPECT_EQ(header.crc32, crc_of(text));
  EXPECT_EQ(header.decoded_size, text.size());

  const bytes_t later = zip_member("a.txt", text, {.descriptor = true});
  ASSERT_EQ(parse_container_header(later.data(), later.size(), &header), header_verdict::container);
  EXPECT_TRUE(header.data_descriptor);
  EXPECT_FALSE(header.crc_in_header);
  EXPECT_EQ(header.compressed_size, kUnknownSize);

  // ZIP64: the decoded size comes first in the extra field.
  const bytes_t large = zip_member("a.txt", text, {.zip64 = true});
  ASSERT_EQ(parse_container_header(large.data(), large.size(), &header), header_verdict::container);
  EXPECT_TRUE(header.zip64);
  EXPECT_EQ(header.data_offset, 30u + 5u + 20u);
  EXPECT_EQ(header.compressed_size, large.size() - header.data_offset);
  EXPECT_EQ(header.decoded_size, text.size());

  bytes_t other = zip_member("a.txt", text, {.method = 0});
  other[8] = 14;  // LZMA
  ASSERT_EQ(parse_container_header(other.data(), other.size(), &header), header_verdict::container);
  EXPECT_EQ(header.method, compression::other);

  bytes_t nameless = zip_member("a", text, {});
  nameless[26] = 0;
  EXPECT_EQ(parse_container_header(nameless.data(), nameless.size(), &header),
            header_verdict::not_a_container);
  EXPECT_EQ(parse_container_header(member.data(), 40, &header), header_verdict::cut_short);
}

// A PDF object's stream is told by the dictionary before it: deflated data
// after "stream" and an end of line, in an object that names /FlateDecode.
TEST(containers, pdf_streams_are_told_by_their_dictionary) {
  const bytes_t data = deflated("BT (hello) Tj ET", 15);  // zlib, as PDF keeps it
  const struct {
    const char* what;
    std::string before;
    std::string after_keyword;
    header_verdict verdict;
  } cases[] = {
      {"a page's content", "12 0 obj\n<< /Length 20 /Filter /FlateDecode >>\n", "\r\n",
       header_verdict::container},
      {"end of line alone", "7 0 obj << /Filter /FlateDecode >> ", "\n", header_verdict::container},
      {"no /FlateDecode", "3 0 obj << /Length 20 >>\n", "\n", header_verdict::not_a_container},
      {"the word in text", "a mainstream of ", " ", header_verdict::not_a_container},
      {"an endstream", "4 0 obj << /Filter /FlateDecode >>\nstream\nxx\nend", "\n",
       header_verdict::not_a_container},
  };
  for (const auto& c : cases) {
    bytes_t bytes(c.before.begin(), c.before.end());
    const std::size_t at = bytes.size();
    for (char ch : std::string("stream") + c.after_keyword) bytes.push_back(static_cast<unsigned char>(ch));
    bytes.insert(bytes.end(), data.begin(), data.end());
    container_header header{};
    EXPECT_EQ(parse_container_header(bytes.data() + at, bytes.size() - at, &header, at), c.verdict)
        << c.what;
    if (c.verdict != header_verdict::container) continue;
    EXPECT_EQ(header.kind, container_kind::pdf_stream) << c.what;
    EXPECT_EQ(header.data_offset, 6 + c.after_keyword.size() + 2) << c.what;
    memory_disk disk;
    disk.bytes = bytes;
    std::string decoded;
    const decode_result result =
        decode_container(byte_source{&disk, read_memory}, at, header, kDefaultDecodeLimits,
                         decoded_sink{&decoded, keep_bytes});
    EXPECT_EQ(decoded, "BT (hello) Tj ET") << c.what;
    EXPECT_EQ(result.checksum, checksum_state::verified) << c.what;
  }
  container_header header{};
  const std::string named = "12 0 obj\n<< /Filter /FlateDecode >>\nstream\n";
  bytes_t bytes(named.begin(), named.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  const std::size_t at = named.size() - 7;
  ASSERT_EQ(parse_container_header(bytes.data() + at, bytes.size() - at, &header, at),
            header_verdict::container);
  EXPECT_EQ(header.name, "object 12");
}

// Every way a container's data is kept decodes to the text it holds, with
// its CRC-32 checked.
TEST(container_decode, whole_containers_decode_to_their_text_with_the_crc_verified) {
  const std::string text = text_of(300000, 2);
  const struct {
    const char* what;
    bytes_t container;
  } cases[] = {
      {"gzip member", deflated(text, 31)},
      {"zip, deflated", zip_member("a.txt", text, {})},
      {"zip, stored", zip_member("a.txt", text, {.method = 0})},
      {"zip, descriptor after the data", zip_member("a.txt", text, {.descriptor = true})},
      {"zip, descriptor without its signature",
       zip_member("a.txt", text, {.descriptor = true, .descriptor_signature = false})},
      {"ZIP64, sizes in the extra field", zip_member("a.txt", text, {.zip64 = true})},
      {"ZIP64, stored", zip_member("a.txt", text, {.method = 0, .zip64 = true})},
      {"ZIP64, descriptor of 8-byte sizes",
       zip_member("a.txt", text, {.descriptor = true, .zip64 = true})},
  };
  for (const auto& c : cases) {
    memory_disk disk;
    disk.bytes = bytes_t(777, 0xEE);  // the container starts mid-sector
    disk.bytes.insert(disk.bytes.end(), c.container.begin(), c.container.end());
    disk.bytes.resize(disk.bytes.size() + 5000, 0xEE);
    std::string decoded;
    const decode_result result = decode_at(&disk, 777, &decoded);
    EXPECT_EQ(result.end, decode_end::complete) << c.what;
    EXPECT_EQ(result.checksum, checksum_state::verified) << c.what;
    EXPECT_TRUE(decoded == text) << c.what;
    EXPECT_EQ(result.decoded, text.size()) << c.what;
  }
}

TEST(container_decode, a_container_cut_short_gives_only_what_it_holds_before_the_cut) {
  const std::string text = text_of(300000, 3);
  for (const bytes_t& container : {deflated(text, 31), zip_member("a.txt", text, {})}) {
    memory_disk disk;
    disk.bytes.assign(container.begin(), container.begin() + container.size() / 2);
    std::string decoded;
    const decode_result result = decode_at(&disk, 0, &decoded);
    EXPECT_EQ(result.end, decode_end::cut_short);
    EXPECT_EQ(result.checksum, checksum_state::not_checked);
    EXPECT_GT(decoded.size(), text.size() / 4);
    EXPECT_TRUE(text.compare(0, decoded.size(), decoded) == 0) << "decoded bytes not in the text";
  }
}

// A stream cut off and followed by free space (zeros) or by the start of
// another file: whatever it calls its own is the text's own beginning.
// (Followed by bytes that look like neither, it is only told apart as not
// ending well: the decoder may run on into them for a while.)
TEST(container_decode, what_a_cut_stream_calls_its_own_is_the_texts) {
  // Text with numbers in it, as logs are: many deflate blocks.
  std::mt19937 numbers(8);
  std::string text;
  while (text.size() < 400000)
    text += text_of(40, static_cast<unsigned>(numbers())) + std::to_string(numbers()) + "\n";
  const bytes_t whole = deflated(text, 31);
  std::mt19937 rng(9);
  bytes_t random_after(200000);
  for (unsigned char& byte : random_after) byte = static_cast<unsigned char>(rng());
  const struct {
    const char* what;
    bytes_t after;
    bool told_apart;  // what it calls its own is known to be so
  } cases[] = {{"zeros", bytes_t(300000, 0), true},
               {"the stream again", whole, true},
               {"random bytes", random_after, false}};
  for (const auto& c : cases) {
    memory_disk disk;
    disk.bytes.assign(whole.begin(), whole.begin() + whole.size() / 2);
    disk.bytes.resize((disk.bytes.size() + 511) / 512 * 512, 0x5A);  // a whole last sector
    disk.bytes.insert(disk.bytes.end(), c.after.begin(), c.after.end());
    std::string decoded;
    const decode_result result = decode_at(&disk, 0, &decoded);
    EXPECT_NE(result.end, decode_end::complete) << c.what;
    EXPECT_NE(result.checksum, checksum_state::verified) << c.what;
    ASSERT_LE(result.sound, decoded.size()) << c.what;
    if (!c.told_apart) continue;
    EXPECT_EQ(result.end, decode_end::cut_short) << c.what;
    EXPECT_GT(result.sound, text.size() / 4) << c.what;
    EXPECT_TRUE(text.compare(0, result.sound, decoded, 0, result.sound) == 0)
        << c.what << ": bytes called the container's own that it does not hold";
  }
}

// A flipped bit is caught: the data stops decoding, or its CRC-32 fails.
TEST(container_decode, a_flipped_bit_is_never_a_verified_container) {
  const std::string text = text_of(200000, 4);
  const bytes_t container = deflated(text, 31);
  for (std::size_t at : {container.size() / 3, container.size() / 2, container.size() - 20}) {
    memory_disk disk;
    disk.bytes = container;
    disk.bytes[at] ^= 0x10;
    std::string decoded;
    const decode_result result = decode_at(&disk, 0, &decoded);
    EXPECT_TRUE(result.end == decode_end::damaged || result.checksum == checksum_state::failed)
        << "bit flipped at " << at;
    EXPECT_NE(result.checksum, checksum_state::verified);
  }
}

TEST(container_decode, encrypted_and_unknown_methods_are_not_decoded) {
  const std::string text = text_of(1000, 5);
  bytes_t lzma = zip_member("a.txt", text, {.method = 0});
  lzma[8] = 14;
  for (const bytes_t& container : {zip_member("a.txt", text, {.encrypted = true}), lzma}) {
    memory_disk disk;
    disk.bytes = container;
    std::string decoded;
    EXPECT_EQ(decode_at(&disk, 0, &decoded).end, decode_end::not_decodable);
    EXPECT_TRUE(decoded.empty());
  }
}

// A bomb (zeros deflated about a thousand to one) stops at the ratio bound;
// ordinary text stops at the size bound; neither decodes past its bound.
TEST(container_decode, the_bounds_stop_bombs_and_overlong_data) {
  const std::string zeros(64 << 20, '\0');
  memory_disk bomb;
  bomb.bytes = deflated(zeros, 31);
  std::string decoded;
  decode_result result = decode_at(&bomb, 0, &decoded, {256ull << 20, 100, 1 << 20});
  EXPECT_EQ(result.end, decode_end::ratio_bound);
  EXPECT_LE(result.decoded, std::max<std::uint64_t>(1 << 20, result.compressed * 100) + (64 << 10));
  EXPECT_EQ(decoded.size(), result.decoded);

  const std::string text = text_of(3 << 20, 6);
  memory_disk big;
  big.bytes = deflated(text, 31);
  decoded.clear();
  result = decode_at(&big, 0, &decoded, {1 << 20, 1000, 1 << 20});
  EXPECT_EQ(result.end, decode_end::size_bound);
  EXPECT_EQ(decoded.size(), std::size_t{1} << 20);
  EXPECT_TRUE(text.compare(0, decoded.size(), decoded) == 0);
}

// A zip member whose data runs on past the size its header gives is
// damaged there, not read on into whatever follows.
TEST(container_decode, deflated_data_longer_than_its_header_says_is_damaged) {
  const std::string text = text_of(100000, 7);
  bytes_t container = zip_member("a.txt", text, {});
  const std::uint32_t size = static_cast<std::uint32_t>(container.size() - 35) / 2;
  for (int i = 0; i < 4; ++i) container[18 + i] = static_cast<unsigned char>(size >> (8 * i));
  memory_disk disk;
  disk.bytes = container;
  std::string decoded;
  const decode_result result = decode_at(&disk, 0, &decoded);
  EXPECT_EQ(result.end, decode_end::damaged);
  EXPECT_LE(result.compressed, size);
  EXPECT_TRUE(text.compare(0, decoded.size(), decoded) == 0);
}

}  // namespace

namespace {

bytes_t xz_of(const std::string& text, std::uint32_t preset) {
  bytes_t out(text.size() + 4096);
  std::size_t used = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                    out.data(), &used, out.size()),
            LZMA_OK);
  out.resize(used);
  return out;
}

// A disk whose reads, from the second on, first decode another xz stream
// (as the data of a stream is decoded again for one inside it, while that
// one decodes).
struct nesting_disk {
  memory_disk outer;
  memory_disk inner;
  int reads = 0;
  decode_result inner_result{};
  std::string inner_text;
};

std::size_t read_nesting(void* state, std::uint64_t offset, std::size_t want,
                         const unsigned char** data) {
  nesting_disk* disk = static_cast<nesting_disk*>(state);
  if (++disk->reads == 2) disk->inner_result = decode_at(&disk->inner, 0, &disk->inner_text);
  return read_memory(&disk->outer, offset, want, data);
}

}  // namespace

TEST(containers, xz_decoders_under_way_at_once_share_one_memory_bound) {
  const std::string text(20000, 'q');
  const struct {
    std::uint32_t outer_preset, inner_preset;
    decode_end inner_end;
  } cases[] = {
      // 9 MiB and 65 MiB: both fit.
      {6, 9, decode_end::complete},
      // 65 MiB twice: more than the 128 MiB they may take together.
      {9, 9, decode_end::not_decodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outer_preset);
    nesting_disk disk;
    disk.outer.bytes = xz_of(text, c.outer_preset);
    disk.outer.step = 64;  // the outer decoder has its dictionary by the second read
    disk.inner.bytes = xz_of(text, c.inner_preset);
    container_header header{};
    ASSERT_EQ(parse_container_header(disk.outer.bytes.data(), disk.outer.bytes.size(), &header),
              header_verdict::container);
    std::string decoded;
    const decode_result outer = decode_container(byte_source{&disk, read_nesting}, 0, header,
                                                 kDefaultDecodeLimits,
                                                 decoded_sink{&decoded, keep_bytes});
    EXPECT_EQ(outer.end, decode_end::complete);
    EXPECT_EQ(decoded, text);
    EXPECT_EQ(disk.inner_result.end, c.inner_end);
    // And one decoder alone has the whole bound again.
    std::string alone;
    EXPECT_EQ(decode_at(&disk.inner, 0, &alone).end, decode_end::complete);
    EXPECT_EQ(alone, text);
  }
}

TEST(containers, mime_bodies_decode_to_where_their_part_ends) {
  const std::string boundary = "--=_b0undary.42";
  const struct {
    const char* what;
    std::string headers;  // before "Content-Transfer-Encoding:"
    std::string encoding_and_body;
    std::string decoded;
    decode_end end;
    const char* name;
  } cases[] = {
      {"base64 to the boundary, CRLF lines", boundary + "\r\nContent-Type: text/plain\r\n",
       "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8g\r\nd29ybGQ=\r\n" + boundary + "--\r\n",
       "hello world", decode_end::complete, "text/plain"},
      {"base64 to an empty line", "Content-Type: application/pdf; name=\"a.pdf\"\n",
       "Content-Transfer-Encoding: BASE64\n\naGk=\n\nFrom someone\n", "hi", decode_end::complete,
       "a.pdf"},
      {"base64 cut by a sector of zeros", boundary + "\n",
       "Content-Transfer-Encoding: base64\n\naGVsbG8g" + std::string(600, '\0'), "hello ",
       decode_end::cut_short, ""},
      {"quoted-printable: escapes, soft breaks, a signature line, to the boundary",
       boundary + "\nContent-Type: text/plain; charset=utf-8\n",
       "Content-Transfer-Encoding: quoted-printable\n\nM=C3=BCller inv=\noice=\r\nd\n-- \n--=20\n" +
           boundary + "\nnext part\n",
       "M\xc3\xbcller invoiced\n-- \n-- \n", decode_end::complete, "text/plain"},
      {"quoted-printable in ISO-8859-1, to the next message of a mailbox",
       "Content-Type: text/plain; charset=\"ISO-8859-1\"\n",
       "Content-Transfer-Encoding: quoted-printable\n\nM=FCller\nFrom next@example.org\n",
       "M\xc3\xbcller\n", decode_end::complete, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory_disk disk;
    const std::string bytes = "\n" + c.headers + c.encoding_and_body;
    disk.bytes.assign(bytes.begin(), bytes.end());
    disk.step = 7;
    const std::size_t at = 1 + c.headers.size();
    container_header header{};
    ASSERT_EQ(parse_container_header(disk.bytes.data() + at, disk.bytes.size() - at, &header, at),
              header_verdict::container);
    EXPECT_EQ(header.kind, container_kind::mime_part);
    EXPECT_EQ(header.name, c.name);
    std::string decoded;
    const decode_result result = decode_container(byte_source{&disk, read_memory}, at, header,
                                                  kDefaultDecodeLimits,
                                                  decoded_sink{&decoded, keep_bytes});
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(result.end, c.end);
  }
  // Not a part: another transfer encoding, or the header inside a line.
  for (const std::string text : {"\nContent-Transfer-Encoding: 7bit\n\nplain\n",
                                 "\nsays Content-Transfer-Encoding: base64\n\naGk=\n"}) {
    container_header header{};
    const std::size_t at = text.find("Content-Transfer");
    EXPECT_EQ(parse_container_header(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                     text.size() - at, &header, at),
              header_verdict::not_a_container)
        << text;
  }
}
