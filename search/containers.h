// Compressed containers as they lie on a disk, wherever they start: a gzip
// member, a member of a zip archive (its local header, which is all of the
// archive that a deleted or overwritten file may leave), the deflated
// stream of a PDF object, a bzip2 or xz stream, or a part of a mail
// message in base64 or quoted-printable.  Their first
// bytes are all there is to go by, so a signature is only a candidate
// until its header reads as one a writer of the format makes.
//
// Names in a header (a zip member's path, a gzip member's original name)
// are evidence: kept as the bytes they are, for the reports to escape.
#ifndef PLATTERHUNT_SEARCH_CONTAINERS_H_
#define PLATTERHUNT_SEARCH_CONTAINERS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class container_kind : std::uint8_t {
  gzip_member,
  zip_member,
  pdf_stream,  // "stream" after a dictionary naming /FlateDecode: zlib data
  bzip2_stream,
  xz_stream,
  mime_part,  // a mail message's part: its headers, then its body in base64 or quoted-printable
};
constexpr int kContainerKindCount = 6;
// The kinds in the order the reports tell them.
constexpr container_kind kContainerKindsTold[] = {
    container_kind::zip_member,   container_kind::gzip_member, container_kind::pdf_stream,
    container_kind::bzip2_stream, container_kind::xz_stream,   container_kind::mime_part};

enum class compression : std::uint8_t {
  stored,    // the bytes as they are
  deflated,  // RFC 1951
  bzip2,     // a bzip2 stream, from its "BZh"
  xz,        // an xz stream, from its magic bytes
  base64,    // a MIME part's body
  quoted_printable,
  other,     // a method this program does not decode (LZMA in a zip, ...)
};

constexpr std::uint64_t kUnknownSize = UINT64_MAX;

// What the header of a container says.
struct container_header {
  container_kind kind;
  compression method;
  // From the container's first byte to the first byte of its data.
  std::uint64_t data_offset;
  // Sizes the header gives (kUnknownSize when it leaves them to a data
  // descriptor after the data, or has none).
  std::uint64_t compressed_size;
  std::uint64_t decoded_size;
  // The CRC-32 of the decoded data, when the header gives it (a zip member
  // without a data descriptor); otherwise it follows the data.  A PDF
  // stream's zlib data ends in an Adler-32 instead.
  bool crc_in_header;
  std::uint32_t crc32;
  bool adler32_after_data;
  bool data_descriptor;  // zip: sizes and CRC-32 follow the data
  bool zip64;            // zip: the descriptor's sizes are 8 bytes each
  bool encrypted;        // zip: the data cannot be read without a password
  std::string name;      // the member's name as stored, or ""
  // Bytes of the container before the place it was found at (a bzip2
  // stream is found by its first block's magic number, after "BZh" and
  // the block size): its data begins that far before.
  std::uint8_t lead_bytes = 0;
  // A MIME part's charset ("iso-8859-1"), lower case, when its text is in
  // another than UTF-8 or ASCII: it is searched as UTF-8.
  std::string charset;
  // A MIME part's boundary line ("--" and the boundary), where its headers
  // follow one: the line that ends its body.
  std::string boundary;
};

// The first bytes of each kind, as the search looks for them (with the
// keywords, in one pass): a place where one occurs is only a candidate
// until parse_container_header reads a header there.
struct container_signature {
  const unsigned char* bytes;
  std::size_t length;
};
constexpr unsigned char kGzipSignature[] = {0x1f, 0x8b, 8};
constexpr unsigned char kZipSignature[] = {'P', 'K', 3, 4};
// "stream" and the end of its line, either way PDF writers end it (the
// word alone is common in text).
constexpr unsigned char kPdfStreamSignature[] = {'s', 't', 'r', 'e', 'a', 'm', '\n'};
constexpr unsigned char kPdfStreamCrLfSignature[] = {'s', 't', 'r', 'e', 'a', 'm', '\r', '\n'};
// A bzip2 stream is "BZh", its block size ('1' to '9') and its first
// block's magic number, which is what the search looks for (a literal of
// three bytes costs the one-keyword scan 11 %, one of six nothing that
// shows); the four bytes before it are read with it.
constexpr unsigned char kBzip2Signature[] = {'B', 'Z', 'h'};
constexpr unsigned char kBzip2BlockMagic[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr std::size_t kBzip2LeadBytes = 4;
constexpr unsigned char kXzSignature[] = {0xFD, '7', 'z', 'X', 'Z', 0};
// A MIME part is found by its transfer encoding's header (any case), the
// headers before it read with it.
constexpr unsigned char kMimeSignature[] = {'C', 'o', 'n', 't', 'e', 'n', 't', '-', 'T',
                                            'r', 'a', 'n', 's', 'f', 'e', 'r', '-', 'E',
                                            'n', 'c', 'o', 'd', 'i', 'n', 'g', ':'};
constexpr container_signature kContainerSignatures[] = {
    {kGzipSignature, 3},          {kZipSignature, 4},    {kPdfStreamSignature, 7},
    {kPdfStreamCrLfSignature, 8}, {kBzip2BlockMagic, 6}, {kXzSignature, 6},
    {kMimeSignature, 26}};

// Bytes before a PDF stream's "stream" that hold its object's dictionary,
// at most.
constexpr std::size_t kPdfDictionaryReach = 2048;

// Bytes from a container's first byte that hold its header, at most.
constexpr std::size_t kContainerHeaderReach = 30 + 65535 + 65535;

enum class header_verdict {
  container,        // `*out` says what it is
  not_a_container,  // the signature is there by chance
  cut_short,        // a header that the bytes end inside
};

// Reads the header of a candidate that starts at bytes[0] (at most
// `available` bytes of it are at hand; kContainerHeaderReach will always
// do).  A PDF stream is told by its object's dictionary before it: the
// `before` bytes that precede bytes[0] (kPdfDictionaryReach will do; none
// for the other kinds).
header_verdict parse_container_header(const unsigned char* bytes, std::size_t available,
                                      container_header* out, std::size_t before = 0);

// Whether the candidate at bytes[0] may be a PDF stream, which only the
// bytes before it can tell (a cheap look at what follows "stream" first:
// the word is common in text), or a bzip2 stream's first block.
bool needs_bytes_before(const unsigned char* bytes, std::size_t available);

// For people: "gzip member", "zip member", "bzip2 stream".
const char* container_kind_label(container_kind kind);

#endif  // PLATTERHUNT_SEARCH_CONTAINERS_H_
