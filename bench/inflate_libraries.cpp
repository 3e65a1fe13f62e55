// Which inflate library decodes compressed documents fastest: zlib and
// ISA-L streaming (output taken 64 KiB at a time, as a search takes it),
// libdeflate in one call with the whole member and an output buffer of its
// known size.  The members are document text (words and XML markup) of
// 256 KiB each, deflated by zlib at its default level, as editors and
// archivers write them.  Prints MB/s of compressed input per core.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMemberBytes = 256 << 10;
constexpr std::size_t kMembers = 256;  // 64 MiB of text
// The streaming decoders overwrite the first 64 KiB of the shared output buffer on each call; only
// the byte count is kept.
constexpr std::size_t kOutChunk = 64 << 10;

// Adds runs of 3 to 14 random words, each run wrapped in the same markup, until the size is
// reached. Drawing from the caller's generator makes successive members differ.
std::string document_text(std::mt19937* rng) {
  static const char* words[] = {"the", "contract", "invoice", "meeting", "shall", "payment",
                                "Tuesday", "account", "report", "of", "and", "whereas",
                                "party", "delivery", "agreed", "2026", "board", "signed"};
  std::string text;
  while (text.size() < kMemberBytes) {
    text += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">";
    const int n = static_cast<int>((*rng)() % 12) + 3;
    for (int i = 0; i < n; ++i) {
      text += words[(*rng)() % (sizeof words / sizeof *words)];
      text += ' ';
    }
    text += "</w:t></w:r>\n";
  }
  // The last run usually overshoots. Cutting it, even inside a tag, gives each member exactly
  // kMemberBytes, which the size check in time_library and the libdeflate output buffer rely on.
  text.resize(kMemberBytes);
  return text;
}

std::vector<unsigned char> deflate_raw(const std::string& text) {
  z_stream z{};
  // Negative window bits mean raw deflate with a 32 KiB window and no header or checksum. All
  // three decoders expect that form, so a change here must be made in them too.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, and its bound leaves room for the single Z_FINISH
  // call to write everything.
  std::vector<unsigned char> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Trims the bound to the bytes written, because the decoders and the compressed total take the
  // vector's size as the member's length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::size_t inflate_zlib(const std::vector<unsigned char>& in, unsigned char* out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t total = 0;
  int rc = Z_OK;
  // Goes on until Z_STREAM_END or an error. A 256 KiB member fills the chunk four times, and a
  // further call may add 0 bytes while it reads the end of the stream. An error leaves the total
  // short, which time_library reports.
  while (rc == Z_OK) {
    z.next_out = out;
    z.avail_out = kOutChunk;
    rc = inflate(&z, Z_NO_FLUSH);
    total += kOutChunk - z.avail_out;
  }
  inflateEnd(&z);
  return total;
}

std::size_t inflate_isal(const std::vector<unsigned char>& in, unsigned char* out) {
  inflate_state state;
  isal_inflate_init(&state);
  state.next_in = const_cast<uint8_t*>(in.data());
  state.avail_in = static_cast<uint32_t>(in.size());
  std::size_t total = 0;
  while (state.block_state != ISAL_BLOCK_FINISH) {
    state.next_out = out;
    state.avail_out = kOutChunk;
    if (isal_inflate(&state) != ISAL_DECOMP_OK) break;
    total += kOutChunk - state.avail_out;
    // With no output made and no input left, a further call could not advance; this ends the loop
    // for a member that stops before its final block.
    if (state.avail_out == kOutChunk && state.avail_in == 0) break;
  }
  return total;
}

std::size_t inflate_libdeflate(libdeflate_decompressor* d, const std::vector<unsigned char>& in,
                               unsigned char* out) {
  std::size_t got = 0;
  // Passing got accepts output shorter than kMemberBytes; with a null pointer libdeflate would
  // demand an exact fit.
  libdeflate_deflate_decompress(d, in.data(), in.size(), out, kMemberBytes, &got);
  return got;
}

// Decodes all members five times and keeps the fastest round, the one least disturbed by other
// work. Both rates use that time: 10 MB compressed and 67 MB decoded in 0.1 s print as 100 and 670
// MB/s.
template <typename Decode>
void time_library(const char* name, const std::vector<std::vector<unsigned char>>& members,
                  std::size_t compressed, Decode decode) {
  double best = 1e9;
  std::size_t total = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    // Restarts each round, so the size check compares one round's output with 256 members of 256
    // KiB, 67108864 bytes.
    total = 0;
    for (const auto& member : members) total += decode(member);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  std::printf("%-38s %6.0f MB/s compressed in %6.0f MB/s decoded%s\n", name,
              static_cast<double>(compressed) / best / 1e6, static_cast<double>(total) / best / 1e6, total == members.size() * kMemberBytes ? "" : "  WRONG SIZE");
}

}  // namespace

int main() {
  // The fixed seed gives the same text on each run, so that results can be compared.
  std::mt19937 rng(2026);
  std::vector<std::vector<unsigned char>> members;
  std::size_t compressed = 0;
  for (std::size_t i = 0; i < kMembers; ++i) {
    members.push_back(deflate_raw(document_text(&rng)));
    compressed += members.back().size();
  }
  std::printf("%zu members of %zu KiB document text, %.1f MB deflated (ratio %.1f)\n", kMembers,
              kMemberBytes >> 10, static_cast<double>(compressed) / 1e6,
              static_cast<double>(kMembers * kMemberBytes) / static_cast<double>(compressed));
  // Sized for libdeflate, which writes a whole member at once, and allocated outside the timed
  // rounds.
  std::vector<unsigned char> out(kMemberBytes);
  time_library("zlib inflate, 64 KiB at a time", members, compressed,
               [&](const auto& m) { return inflate_zlib(m, out.data()); });
  time_library("ISA-L isal_inflate, 64 KiB at a time", members, compressed,
               [&](const auto& m) { return inflate_isal(m, out.data()); });
  // Allocated once and reused for each member, outside the timing, whereas the zlib and ISA-L
  // functions set up their state inside each timed call.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  time_library("libdeflate, whole member at once", members, compressed,
               [&](const auto& m) { return inflate_libdeflate(d, m, out.data()); });
  libdeflate_free_decompressor(d);
  return 0;
}
