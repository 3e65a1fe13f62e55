// Throughput of the string scan over one 63-sector track, for several
// pattern lengths, with no hits and with a hit in every sector; the plain
// window-by-window comparison alongside as the yardstick.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "search/string_match.h"

namespace {

constexpr std::size_t kTrackBytes = 63 * 512;

std::string pattern_of_length(std::size_t length) {
  const std::string letters = "qWeRtYuIoPaSdFgHjKlZxCvBnM0123456789";
  std::string pattern;
  for (std::size_t i = 0; i < length; ++i) pattern.push_back(letters[i % letters.size()]);
  return pattern;
}

// Random bytes without the letter q in either case, so that the pattern
// (which starts with q) occurs only where it is planted.
std::vector<unsigned char> make_track(const std::string& pattern, bool hit_every_sector) {
  std::mt19937 random(7);
  std::vector<unsigned char> track(kTrackBytes);
  for (unsigned char& byte : track) {
    do byte = static_cast<unsigned char>(random());
    while (byte == 'q' || byte == 'Q');
  }
  if (hit_every_sector) {
    for (std::size_t sector = 0;
         sector + 1 < kTrackBytes / 512 || (sector + 1) * 512 <= kTrackBytes - pattern.size();
         ++sector) {
      const std::size_t at =
          sector * 512 + 100 % (512 - std::min<std::size_t>(pattern.size(), 511));
      if (at + pattern.size() > kTrackBytes) break;
      std::copy(pattern.begin(), pattern.end(), track.begin() + static_cast<long>(at));
    }
  }
  return track;
}

// Runs a matcher over the whole track, counting every occurrence.
void count_matches(benchmark::State& state, const std::string& pattern,
                   const std::vector<unsigned char>& track, bool plain) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(pattern.data());
  const auto length = static_cast<std::uint32_t>(pattern.size());
  string_matcher matcher;
  prepare_string_matcher(bytes, length, &matcher);
  auto next = [&](std::size_t from) {
    return plain ? next_match_plain(bytes, length, track.data(), track.size(), from)
                 : next_match(matcher, track.data(), track.size(), from);
  };
  std::size_t hits = 0;
  for (auto _ : state) {
    for (std::size_t at = next(0); at != kNoMatch; at = next(at + 1)) ++hits;
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * track.size()));
}

void scan_fast(benchmark::State& state) {
  const std::string pattern = pattern_of_length(static_cast<std::size_t>(state.range(0)));
  count_matches(state, pattern, make_track(pattern, state.range(1) != 0), false);
}

void scan_plain(benchmark::State& state) {
  const std::string pattern = pattern_of_length(static_cast<std::size_t>(state.range(0)));
  count_matches(state, pattern, make_track(pattern, state.range(1) != 0), true);
}

// A track of 'a' against 64 'a' and a 'b', and against 255 'a' (a hit at
// every position).
std::string runs_of_a_pattern(std::int64_t length) {
  return length == 65 ? std::string(64, 'a') + "b"
                      : std::string(static_cast<std::size_t>(length), 'a');
}

void scan_fast_runs_of_a(benchmark::State& state) {
  count_matches(state, runs_of_a_pattern(state.range(0)),
                std::vector<unsigned char>(kTrackBytes, 'a'), false);
}

void scan_plain_runs_of_a(benchmark::State& state) {
  count_matches(state, runs_of_a_pattern(state.range(0)),
                std::vector<unsigned char>(kTrackBytes, 'a'), true);
}

void pattern_lengths(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"length", "hit_per_sector"});
  for (int hits : {0, 1})
    for (int length : {1, 4, 12, 64, 255}) bench->Args({length, hits});
}

}  // namespace

BENCHMARK(scan_fast)->Apply(pattern_lengths);
BENCHMARK(scan_plain)->Apply(pattern_lengths);
BENCHMARK(scan_fast_runs_of_a)->Arg(65)->Arg(255);
BENCHMARK(scan_plain_runs_of_a)->Arg(65)->Arg(255);

BENCHMARK_MAIN();
