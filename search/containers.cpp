#include "search/containers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <zlib.h>

#include "base/ascii.h"
#include "base/byte_order.h"

namespace {

// gzip (RFC 1952): the member header's flags.
constexpr unsigned kGzipHeaderCrc = 0x02, kGzipExtra = 0x04, kGzipName = 0x08,
                   kGzipComment = 0x10, kGzipReservedFlags = 0xE0;
constexpr std::size_t kGzipFixedBytes = 10;
// A name or comment longer than this is not one a writer made.
constexpr std::size_t kGzipMaxText = 4096;

// zip (APPNOTE): the local file header.
constexpr std::uint32_t kZipLocalSignature = 0x04034b50;
constexpr std::size_t kZipFixedBytes = 30;
constexpr unsigned kZipEncrypted = 0x0001, kZipDescriptor = 0x0008;
constexpr unsigned kZipMethodStored = 0, kZipMethodDeflated = 8, kZipMethodBzip2 = 12;
constexpr std::uint16_t kZip64Extra = 0x0001;
// Highest "version needed to extract" in use (6.3).
constexpr unsigned kZipMaxVersion = 63;

// bzip2: "BZh", the block size in hundreds of KB ('1' to '9'), then the
// magic number of the first block, or that of the stream's end.
constexpr unsigned char kBzip2EndMagic[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
constexpr std::size_t kBzip2HeaderBytes = 10;
// xz: the magic bytes, the stream flags (a zero byte, then the check's
// type: none, CRC-32, CRC-64 or SHA-256) and their CRC-32.
constexpr std::size_t kXzHeaderBytes = 12;

// The end of a NUL-terminated text from `at`, or 0 when there is none
// within the bytes or the bound.
std::size_t text_end(const unsigned char* bytes, std::size_t at, std::size_t available) {
  const std::size_t bound = std::min(available, at + kGzipMaxText + 1);
  const void* nul = at < bound ? std::memchr(bytes + at, 0, bound - at) : nullptr;
  return nul == nullptr ? 0 : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes);
}

header_verdict parse_gzip(const unsigned char* bytes, std::size_t available,
                          container_header* out) {
  if (available < kGzipFixedBytes) return header_verdict::cut_short;
  const unsigned flags = bytes[3];
  const unsigned extra_flags = bytes[8];
  const unsigned system = bytes[9];
  // What gzip writers put there: compression level hints 0, 2 or 4, and an
  // operating system from the list (0 to 13) or "unknown".
  if ((flags & kGzipReservedFlags) != 0 || (extra_flags != 0 && extra_flags != 2 && extra_flags != 4) ||
      (system > 13 && system != 255))
    return header_verdict::not_a_container;
  std::size_t at = kGzipFixedBytes;
  if (flags & kGzipExtra) {
    if (available < at + 2) return header_verdict::cut_short;
    at += 2 + little_endian(bytes + at, 2);
  }
  std::string name;
  if (flags & kGzipName) {
    const std::size_t end = text_end(bytes, at, available);
    if (end == 0) {
      return available < at + kGzipMaxText + 1 ? header_verdict::cut_short
                                               : header_verdict::not_a_container;
    }
    name.assign(reinterpret_cast<const char*>(bytes + at), end - at);
    at = end + 1;
  }
  if (flags & kGzipComment) {
    const std::size_t end = text_end(bytes, at, available);
    if (end == 0) {
      return available < at + kGzipMaxText + 1 ? header_verdict::cut_short
                                               : header_verdict::not_a_container;
    }
    at = end + 1;
  }
  if (flags & kGzipHeaderCrc) at += 2;
  if (at > available) return header_verdict::cut_short;
  *out = container_header{};
  out->kind = container_kind::gzip_member;
  out->method = compression::deflated;
  out->data_offset = at;
  out->compressed_size = kUnknownSize;
  out->decoded_size = kUnknownSize;
  out->name = std::move(name);
  return header_verdict::container;
}

// The header of a stream whose decoder reads its header itself.
header_verdict stream_header(container_kind kind, compression method, container_header* out) {
  *out = container_header{};
  out->kind = kind;
  out->method = method;
  out->data_offset = 0;
  out->compressed_size = kUnknownSize;
  out->decoded_size = kUnknownSize;
  return header_verdict::container;
}

header_verdict parse_bzip2(const unsigned char* bytes, std::size_t available,
                           container_header* out) {
  if (available < kBzip2HeaderBytes) return header_verdict::cut_short;
  if (bytes[3] < '1' || bytes[3] > '9' ||
      (std::memcmp(bytes + 4, kBzip2BlockMagic, 6) != 0 &&
       std::memcmp(bytes + 4, kBzip2EndMagic, 6) != 0))
    return header_verdict::not_a_container;
  return stream_header(container_kind::bzip2_stream, compression::bzip2, out);
}

// A bzip2 stream found by its first block's magic number at bytes[0]:
// "BZh" and the block size must be the `before` bytes' last four.
header_verdict parse_bzip2_block(const unsigned char* bytes, std::size_t available,
                                 std::size_t before, container_header* out) {
  if (before < kBzip2LeadBytes) return header_verdict::not_a_container;
  const header_verdict verdict =
      parse_bzip2(bytes - kBzip2LeadBytes, available + kBzip2LeadBytes, out);
  if (verdict == header_verdict::container) out->lead_bytes = kBzip2LeadBytes;
  return verdict;
}

header_verdict parse_xz(const unsigned char* bytes, std::size_t available,
                        container_header* out) {
  if (available < kXzHeaderBytes) return header_verdict::cut_short;
  const unsigned check = bytes[7];
  if (bytes[6] != 0 || (check != 0x00 && check != 0x01 && check != 0x04 && check != 0x0A) ||
      crc32(0, bytes + 6, 2) != little_endian(bytes + 8, 4))
    return header_verdict::not_a_container;
  return stream_header(container_kind::xz_stream, compression::xz, out);
}

// MIME (RFC 2045): the bytes after "Content-Transfer-Encoding:" that may
// hold the rest of the part's headers, to the empty line before its body.
constexpr std::size_t kMimeHeaderReach = 8192;
constexpr std::size_t kMimeSignatureBytes = sizeof kMimeSignature;

char lower(unsigned char c) { return static_cast<char>(ascii_lower(c)); }

// A line of a header block: "Name:" (letters, digits, '-'), or one that
// goes on with the header before it (a blank first).
bool header_line(const unsigned char* line, std::size_t length) {
  if (length > 0 && (line[0] == ' ' || line[0] == '\t')) return true;
  std::size_t i = 0;
  while (i < length && (std::isalnum(line[i]) || line[i] == '-')) ++i;
  return i > 0 && i < length && line[i] == ':';
}

// Where the empty line after [from, to) ends (the body's first byte), or 0.
std::size_t after_empty_line(const unsigned char* bytes, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at + 1 < to; ++at) {
    if (bytes[at] != '\n') continue;
    if (bytes[at + 1] == '\n') return at + 2;
    if (at + 2 < to && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
  }
  return 0;
}

// A header's value at `at` (after its colon), with the lines that continue
// it (RFC 5322 folding), up to `to`.
std::string header_value(const unsigned char* bytes, std::size_t at, std::size_t to) {
  std::string value;
  for (; at < to; ++at) {
    if (bytes[at] == '\r') continue;
    if (bytes[at] == '\n') {
      if (at + 1 < to && (bytes[at + 1] == ' ' || bytes[at + 1] == '\t')) continue;
      break;
    }
    if (value.size() < 1024) value.push_back(static_cast<char>(bytes[at]));
  }
  return value;
}

// A parameter of a header's value ("charset", "filename"), quotes taken off.
std::string parameter(const std::string& value, const char* name) {
  const std::string key = std::string(name) + "=";
  std::string folded(value.size(), ' ');
  for (std::size_t i = 0; i < value.size(); ++i)
    folded[i] = lower(static_cast<unsigned char>(value[i]));
  std::size_t at = 0;
  for (;;) {
    at = folded.find(key, at);
    if (at == std::string::npos) return "";
    if (at == 0 || folded[at - 1] == ';' || folded[at - 1] == ' ' || folded[at - 1] == '\t') break;
    at += key.size();
  }
  at += key.size();
  std::string out;
  if (at < value.size() && value[at] == '"') {
    const std::size_t end = value.find('"', at + 1);
    out = value.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  } else {
    const std::size_t end = value.find_first_of("; \t", at);
    out = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return out;
}

// The header of `name` (lower case, with its colon) among the lines of
// [from, to), its value; "" when there is none.
std::string header_in(const unsigned char* bytes, std::size_t from, std::size_t to,
                      const char* name) {
  for (std::size_t at = from; at < to; ++at) {
    if ((at == from || bytes[at - 1] == '\n') && starts_caseless(bytes + at, to - at, name))
      return header_value(bytes, at + std::strlen(name), to);
  }
  return "";
}

// A MIME part, found by "Content-Transfer-Encoding:" at the start of a line
// (bytes[0]): base64 or quoted-printable (the others are the disk's bytes
// as they are), its body after the empty line that ends its headers.  Its
// name is the file name its headers give; its charset, where its text is
// in another than UTF-8 or ASCII.
header_verdict parse_mime_part(const unsigned char* bytes, std::size_t available,
                               std::size_t before, container_header* out) {
  if (before == 0 || bytes[-1] != '\n') return header_verdict::not_a_container;
  std::size_t at = kMimeSignatureBytes;
  while (at < available && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
  compression method = compression::other;
  if (starts_caseless(bytes + at, available - at, "base64"))
    method = compression::base64;
  else if (starts_caseless(bytes + at, available - at, "quoted-printable"))
    method = compression::quoted_printable;
  else if (begins_caseless(bytes + at, available - at, "base64") ||
           begins_caseless(bytes + at, available - at, "quoted-printable"))
    return header_verdict::cut_short;
  else
    return header_verdict::not_a_container;
  const std::size_t reach = std::min(available, kMimeHeaderReach);
  const std::size_t body = after_empty_line(bytes, at, reach);
  if (body == 0)
    return available < kMimeHeaderReach ? header_verdict::cut_short : header_verdict::not_a_container;
  // The part's headers: the header lines before this one (within the
  // bytes before), up from here to a boundary line, an empty line or a
  // line of another kind, and those after it to the body.
  const unsigned char* start = bytes - before;
  std::size_t first = before;  // where the block's first line starts
  std::string boundary;
  while (first > 0) {
    std::size_t line = first - 1;  // the '\n' that ends the line before
    while (line > 0 && start[line - 1] != '\n') --line;
    std::size_t length = first - 1 - line;
    if (length > 0 && start[line + length - 1] == '\r') --length;
    if (!header_line(start + line, length)) {
      if (length > 2 && length <= 80 && start[line] == '-' && start[line + 1] == '-')
        boundary.assign(reinterpret_cast<const char*>(start + line), length);
      break;
    }
    first = line;
    if (line == 0) break;  // the window's start: the block may begin before it
  }
  const std::size_t headers_to = before + body;
  const std::string type = header_in(start, first, headers_to, "content-type:");
  const std::string disposition = header_in(start, first, headers_to, "content-disposition:");
  *out = container_header{};
  out->kind = container_kind::mime_part;
  out->method = method;
  out->data_offset = body;
  out->compressed_size = kUnknownSize;
  out->decoded_size = kUnknownSize;
  // Named by its file's name, else by its type ("text/plain").
  out->name = parameter(disposition, "filename");
  if (out->name.empty()) out->name = parameter(type, "name");
  if (out->name.empty()) {
    const std::size_t begin = type.find_first_not_of(" \t");
    const std::size_t end = type.find_first_of("; \t", begin == std::string::npos ? 0 : begin);
    if (begin != std::string::npos)
      out->name = type.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    for (char& c : out->name) c = lower(static_cast<unsigned char>(c));
  }
  std::string charset = parameter(type, "charset");
  for (char& c : charset) c = lower(static_cast<unsigned char>(c));
  if (charset != "utf-8" && charset != "utf8" && charset != "us-ascii" && charset != "ascii")
    out->charset = charset;
  out->boundary = std::move(boundary);
  return header_verdict::container;
}

// ZIP64 sizes, from the extra field, where the header's own are 0xFFFFFFFF.
void read_zip64_sizes(const unsigned char* extra, std::size_t length, container_header* out) {
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t tag = static_cast<std::uint16_t>(little_endian(extra + at, 2));
    const std::size_t size = little_endian(extra + at + 2, 2);
    if (at + 4 + size > length) return;
    if (tag == kZip64Extra) {
      out->zip64 = true;
      // The local header's ZIP64 field holds both sizes, decoded first.
      const unsigned char* field = extra + at + 4;
      std::size_t used = 0;
      if (out->decoded_size == 0xFFFFFFFFu && used + 8 <= size) {
        out->decoded_size = little_endian(field + used, 8);
        used += 8;
      }
      if (out->compressed_size == 0xFFFFFFFFu && used + 8 <= size) {
        out->compressed_size = little_endian(field + used, 8);
        used += 8;
      }
      return;
    }
    at += 4 + size;
  }
}

header_verdict parse_zip(const unsigned char* bytes, std::size_t available,
                         container_header* out) {
  if (available < kZipFixedBytes) return header_verdict::cut_short;
  const unsigned version = static_cast<unsigned>(little_endian(bytes + 4, 2)) & 0xFF;
  const unsigned flags = static_cast<unsigned>(little_endian(bytes + 6, 2));
  const unsigned method = static_cast<unsigned>(little_endian(bytes + 8, 2));
  const std::size_t name_length = little_endian(bytes + 26, 2);
  const std::size_t extra_length = little_endian(bytes + 28, 2);
  if (version > kZipMaxVersion || name_length == 0) return header_verdict::not_a_container;
  const std::size_t data_offset = kZipFixedBytes + name_length + extra_length;
  if (available < data_offset) return header_verdict::cut_short;
  *out = container_header{};
  out->kind = container_kind::zip_member;
  out->method = method == kZipMethodStored     ? compression::stored
                : method == kZipMethodDeflated ? compression::deflated
                : method == kZipMethodBzip2    ? compression::bzip2
                                               : compression::other;
  out->data_offset = data_offset;
  out->encrypted = (flags & kZipEncrypted) != 0;
  out->data_descriptor = (flags & kZipDescriptor) != 0;
  out->crc32 = static_cast<std::uint32_t>(little_endian(bytes + 14, 4));
  out->compressed_size = little_endian(bytes + 18, 4);
  out->decoded_size = little_endian(bytes + 22, 4);
  out->name.assign(reinterpret_cast<const char*>(bytes + kZipFixedBytes), name_length);
  read_zip64_sizes(bytes + kZipFixedBytes + name_length, extra_length, out);
  if (out->data_descriptor) {
    // The header's sizes and CRC are zeros; the real ones follow the data.
    out->crc_in_header = false;
    out->compressed_size = kUnknownSize;
    out->decoded_size = kUnknownSize;
  } else {
    out->crc_in_header = true;
    if (out->compressed_size == 0xFFFFFFFFu) out->compressed_size = kUnknownSize;
    if (out->decoded_size == 0xFFFFFFFFu) out->decoded_size = kUnknownSize;
  }
  return header_verdict::container;
}

// The last place in [from, to) of `text`, or `to` when it is not there.
std::size_t last_in(const unsigned char* bytes, std::size_t from, std::size_t to, const char* text) {
  const std::size_t length = std::strlen(text);
  for (std::size_t at = to; at >= from + length; --at)
    if (std::memcmp(bytes + at - length, text, length) == 0) return at - length;
  return to;
}

// After "stream": an end of line and a zlib header (RFC 1950: deflate, a
// window of at most 32 KiB, the check bits right, no preset dictionary).
// Where the data starts, or 0 when it is not that; `*cut` when the bytes
// end first.
std::size_t pdf_stream_data(const unsigned char* bytes, std::size_t available, bool* cut) {
  std::size_t at = 6;
  *cut = false;
  if (available > at && bytes[at] == '\r') ++at;
  if (available < at + 3) {
    *cut = true;
    return 0;
  }
  if (bytes[at] != '\n') return 0;
  ++at;
  const unsigned method = bytes[at], flags = bytes[at + 1];
  if ((method & 0x0F) != 8 || (method >> 4) > 7 || ((method << 8) | flags) % 31 != 0 ||
      (flags & 0x20) != 0)
    return 0;
  return at + 2;
}

// A PDF stream: "stream", an end of line, and zlib data, after an object
// whose dictionary names /FlateDecode.  Its name: "object N".
header_verdict parse_pdf_stream(const unsigned char* bytes, std::size_t available,
                                std::size_t before, container_header* out) {
  bool cut = false;
  const std::size_t data_offset = pdf_stream_data(bytes, available, &cut);
  if (cut) return header_verdict::cut_short;
  if (data_offset == 0) return header_verdict::not_a_container;
  // The object's dictionary: after its "obj", with no "stream" between.
  const unsigned char* start = bytes - before;
  const std::size_t object = last_in(start, 0, before, "obj");
  if (object == before || last_in(start, object, before, "stream") != before ||
      last_in(start, object, before, "/FlateDecode") == before)
    return header_verdict::not_a_container;
  *out = container_header{};
  out->kind = container_kind::pdf_stream;
  out->method = compression::deflated;
  out->data_offset = data_offset;
  out->compressed_size = kUnknownSize;
  out->decoded_size = kUnknownSize;
  out->adler32_after_data = true;
  // "12 0 obj": the object's number, for people.
  std::size_t digits_end = object;
  while (digits_end > 0 && start[digits_end - 1] == ' ') --digits_end;
  while (digits_end > 0 && start[digits_end - 1] >= '0' && start[digits_end - 1] <= '9') --digits_end;
  while (digits_end > 0 && start[digits_end - 1] == ' ') --digits_end;
  std::size_t number_start = digits_end;
  while (number_start > 0 && start[number_start - 1] >= '0' && start[number_start - 1] <= '9' &&
         digits_end - number_start < 10)
    --number_start;
  if (number_start < digits_end)
    out->name = "object " + std::string(reinterpret_cast<const char*>(start + number_start),
                                        digits_end - number_start);
  return header_verdict::container;
}

}  // namespace

header_verdict parse_container_header(const unsigned char* bytes, std::size_t available,
                                      container_header* out, std::size_t before) {
  if (available >= 3 && bytes[0] == 0x1f && bytes[1] == 0x8b && bytes[2] == 8)
    return parse_gzip(bytes, available, out);
  if (available >= 4 && little_endian(bytes, 4) == kZipLocalSignature)
    return parse_zip(bytes, available, out);
  if (available >= 6 && std::memcmp(bytes, kPdfStreamSignature, 6) == 0)
    return parse_pdf_stream(bytes, available, before, out);
  if (available >= 3 && std::memcmp(bytes, kBzip2Signature, 3) == 0)
    return parse_bzip2(bytes, available, out);
  if (available >= 6 && std::memcmp(bytes, kBzip2BlockMagic, 6) == 0)
    return parse_bzip2_block(bytes, available, before, out);
  if (available >= 6 && std::memcmp(bytes, kXzSignature, 6) == 0)
    return parse_xz(bytes, available, out);
  if (starts_caseless(bytes, available, "content-transfer-encoding:"))
    return parse_mime_part(bytes, available, before, out);
  return available < 4 ? header_verdict::cut_short : header_verdict::not_a_container;
}

bool needs_bytes_before(const unsigned char* bytes, std::size_t available) {
  if (starts_caseless(bytes, available, "content-transfer-encoding:")) return true;
  if (available >= 6 && std::memcmp(bytes, kBzip2BlockMagic, 6) == 0) return true;
  if (available < 6 || std::memcmp(bytes, kPdfStreamSignature, 6) != 0) return false;
  bool cut = false;
  return pdf_stream_data(bytes, available, &cut) != 0 || cut;
}

const char* container_kind_label(container_kind kind) {
  switch (kind) {
    case container_kind::gzip_member: return "gzip member";
    case container_kind::zip_member: return "zip member";
    case container_kind::pdf_stream: return "PDF stream";
    case container_kind::bzip2_stream: return "bzip2 stream";
    case container_kind::xz_stream: return "xz stream";
    case container_kind::mime_part: return "MIME part";
  }
  return "";
}
