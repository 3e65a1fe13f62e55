/*
 * Both searches read their answers off one ordered map from sector, keyword index and form to the
 * start offsets found there. oracle_finds turns each entry's offsets into a count and
 * oracle_starts hands the offsets over, so for equal arguments entry i of one belongs to entry i
 * of the other. Keyword indexes are positions in the list as passed: duplicates are not dropped on
 * the way, so a caller who wants them gone runs deduplicated first.
 */
#include "support/keyword_oracle.h"

#include <map>
#include <tuple>

namespace {

// Folds A to Z alone, whatever the locale: 'Q' (81) becomes 'q' (113), while bytes from 0x80 up
// stay as they are.
int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The caller must make sure that at + pattern.size() stays within data. An empty pattern matches
// anywhere.
bool equal_at(const std::vector<unsigned char>& data, std::size_t at, const std::string& pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (lower(data[at + i]) != lower(static_cast<unsigned char>(pattern[i]))) return false;
  return true;
}

std::string lowered(const std::string& text) {
  std::string out;
  for (char c : text) out += static_cast<char>(lower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> deduplicated(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const std::string& keyword : keywords) {
    bool seen = false;
    // The first spelling wins: of "Quartz", "quartz" only "Quartz" is kept, in its place.
    for (const std::string& kept : out) seen = seen || lowered(kept) == lowered(keyword);
    if (!seen) out.push_back(keyword);
  }
  return out;
}

std::string oracle_utf16le(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t value = 0;
    int extra = 0;
    if (lead < 0x80)
      value = lead;
    else if (lead < 0xE0)
      value = lead & 0x1F, extra = 1;
    else if (lead < 0xF0)
      value = lead & 0x0F, extra = 2;
    else
      value = lead & 0x07, extra = 3;
    // Expects well-formed UTF-8, as the following bytes are taken unchecked. C3 A9: 0xC3 & 0x1F is
    // 3, and 3 << 6 | 0x29 gives 0xE9.
    for (int k = 1; k <= extra; ++k)
      value = value << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + extra;
    std::vector<std::uint32_t> units;
    // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which splits into
    // 0xD83D and 0xDE00.
    if (value >= 0x10000) {
      units.push_back(0xD800 | ((value - 0x10000) >> 10));
      units.push_back(0xDC00 | ((value - 0x10000) & 0x3FF));
    } else {
      units.push_back(value);
    }
    for (std::uint32_t unit : units) {
      out += static_cast<char>(unit & 0xFF);
      out += static_cast<char>(unit >> 8);
    }
  }
  return out;
}

namespace {

// Every occurrence, keyed by sector, keyword and form.
std::map<std::tuple<std::uint64_t, std::uint32_t, int>, std::vector<std::uint64_t>> oracle_map(
    const std::vector<unsigned char>& data, const std::vector<std::string>& keywords, bool utf16) {
  std::map<std::tuple<std::uint64_t, std::uint32_t, int>, std::vector<std::uint64_t>> starts;
  for (std::uint32_t k = 0; k < keywords.size(); ++k) {
    // An empty keyword has the same empty pattern in both forms, so it is searched in one.
    for (int form = 0; form < (utf16 && !keywords[k].empty() ? 2 : 1); ++form) {
      const std::string pattern = form == 0 ? keywords[k] : oracle_utf16le(keywords[k]);
      for (std::size_t at = 0; at + pattern.size() <= data.size(); ++at) {
        // An empty pattern also fits just past the last byte; stopping here keeps 1024 bytes from
        // yielding a find in sector 2.
        if (pattern.empty() && at == data.size()) break;
        // The start decides the sector, even if the match runs into the next one. Moving on by one
        // byte counts overlaps: "aa" occurs twice in "aaa".
        if (equal_at(data, at, pattern)) starts[{at / 512, k, form}].push_back(at);
      }
    }
  }
  return starts;
}

}  // namespace

std::vector<oracle_find> oracle_finds(const std::vector<unsigned char>& data,
                                      const std::vector<std::string>& keywords, bool utf16) {
  std::vector<oracle_find> finds;
  for (const auto& [key, starts] : oracle_map(data, keywords, utf16))
    finds.push_back(oracle_find{std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                static_cast<std::uint32_t>(starts.size())});
  return finds;
}

std::vector<std::vector<std::uint64_t>> oracle_starts(const std::vector<unsigned char>& data,
                                                      const std::vector<std::string>& keywords,
                                                      bool utf16) {
  std::vector<std::vector<std::uint64_t>> all;
  for (const auto& [key, starts] : oracle_map(data, keywords, utf16)) all.push_back(starts);
  return all;
}

std::string describe(const oracle_find& find) {
  return "sector " + std::to_string(find.sector) + " keyword " + std::to_string(find.keyword) +
         (find.form == 0 ? " ASCII" : " UTF-16LE") + " x" + std::to_string(find.count);
}
