/*
 * Hands out the embedded style and script, each with its SHA-256 in base64. The build gives the
 * digests as hex, and base64_of_hex converts each at the first call of its accessor. The result is
 * kept in a static because html_asset holds only views, into that static and into the embedded
 * bytes.
 */
#include "report/html_page.h"

#include <cstddef>

// kPageStyle, kPageScript (their bytes) and kPageStyleSha256,
// kPageScriptSha256 (hex), made by the build from report/html/.
#include "html_page_assets.inc"

namespace {

// Takes digits and lowercase a to f only: 'c' gives 12.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// 64 hex digits as the base64 of their 32 bytes, the form a policy's
// 'sha256-...' source takes.
constexpr std::size_t kDigestBytes = 32;
// 32 bytes are ten groups of three and one of two, so 11 times 4 characters, the last being '='.
constexpr std::size_t kBase64Length = 44;

struct base64_digest {
  char text[kBase64Length + 1];
};

base64_digest base64_of_hex(const char* hex) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The spare zero byte is what bytes[i + 2] reads in the last group, at i = 30.
  unsigned char bytes[kDigestBytes + 1] = {};
  for (std::size_t i = 0; i < kDigestBytes; ++i)
    bytes[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  base64_digest out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kDigestBytes; i += 3) {
    const unsigned value = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.text[at++] = alphabet[value >> 18 & 63];
    out.text[at++] = alphabet[value >> 12 & 63];
    out.text[at++] = i + 1 < kDigestBytes ? alphabet[value >> 6 & 63] : '=';
    out.text[at++] = i + 2 < kDigestBytes ? alphabet[value & 63] : '=';
  }
  return out;
}

html_asset asset(const unsigned char* bytes, std::size_t length, const base64_digest& digest) {
  return html_asset{std::string_view(reinterpret_cast<const char*>(bytes), length),
                    std::string_view(digest.text, kBase64Length)};
}

}  // namespace

html_asset html_page_style() {
  static const base64_digest digest = base64_of_hex(kPageStyleSha256);
  return asset(kPageStyle, sizeof kPageStyle, digest);
}

html_asset html_page_script() {
  static const base64_digest digest = base64_of_hex(kPageScriptSha256);
  return asset(kPageScript, sizeof kPageScript, digest);
}
