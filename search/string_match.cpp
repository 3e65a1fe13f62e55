#include "search/string_match.h"

#include <cstring>
#include <new>

#include "base/ascii.h"

#if defined(__x86_64__) || defined(__i386__)
#define PLATTERHUNT_X86 1
#include <immintrin.h>
#endif

namespace {


bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// How common a (folded) byte is on a typical disk, higher for more common:
// zeros and 0xFF fill, English text, digits and punctuation, and then the
// rest, which binary data spreads evenly.  Only the order matters.
int commonness(unsigned char c) {
  // Lower case suffices here because callers pass folded bytes.
  static const char kLettersByFrequency[] = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == 0x00) return 255;
  if (c == ' ') return 250;
  if (c == 0xFF) return 200;
  if (c == '\n') return 190;
  // Scores fall by 4 per letter, from 245 for e to 145 for z, so z counts as rarer than the digits
  // (161 to 170) but commoner than the remaining punctuation (120).
  if (const char* at = std::strchr(kLettersByFrequency, c); at != nullptr && c != '\0')
    return 245 - 4 * static_cast<int>(at - kLettersByFrequency);
  if (c >= '0' && c <= '9') return 170 - (c - '0');
  if (c == '.' || c == ',' || c == '\r' || c == '\t') return 165;
  if (c > ' ' && c < 0x7F) return 120;
  return 90;
}

// Picks the two filter bytes: the rarest, then the rarest that differs from
// it (the last such on a tie, to keep the two apart), or the far end of the
// pattern when every byte is the same.
void choose_filter_bytes(string_matcher* matcher) {
  const std::uint32_t length = matcher->length;
  std::uint32_t first = 0;
  for (std::uint32_t i = 1; i < length; ++i)
    if (commonness(matcher->folded[i]) < commonness(matcher->folded[first])) first = i;
  // This value survives only when no byte differs from the first filter byte. In that case first
  // is still 0, so "aaaa" gets offsets 0 and 3, and a pattern of one byte gets 0 twice.
  std::uint32_t second = first == 0 ? (length == 0 ? 0 : length - 1) : 0;
  bool second_differs = false;
  for (std::uint32_t i = 0; i < length; ++i) {
    if (matcher->folded[i] == matcher->folded[first]) continue;
    // For "hello" the scores are 213, 245, 209, 209, 233: first becomes 2 (the earlier l), and
    // second becomes 0 (the h), as the other l is skipped for being equal.
    if (!second_differs || commonness(matcher->folded[i]) <= commonness(matcher->folded[second])) {
      second = i;
      second_differs = true;
    }
  }
  matcher->filter_first = first;
  matcher->filter_second = second;
}

bool window_matches_scalar(const string_matcher& matcher, const unsigned char* window,
                           std::uint32_t from) {
  // The mask 0x20 turns H (0x48) into h (0x68), and no third byte value gives 0x68. Under a zero
  // mask the byte must be equal as it stands.
  for (std::uint32_t i = from; i < matcher.length; ++i)
    if ((window[i] | matcher.fold_mask[i]) != matcher.folded[i]) return false;
  return true;
}

#if PLATTERHUNT_X86
bool window_matches(const string_matcher& matcher, const unsigned char* window) {
  std::uint32_t i = 0;
  // Only whole groups of 16 pattern bytes are loaded, so no load reads past the window. A pattern
  // of 20 bytes takes one group here and leaves bytes 16 to 19 to the scalar comparison.
  for (; i + 16 <= matcher.length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + i));
    // The aligned loads rely on the alignas(16) of both arrays and on i being a multiple of 16;
    // the window may start anywhere and needs the unaligned load.
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(matcher.fold_mask + i));
    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(matcher.folded + i));
    const __m128i equal = _mm_cmpeq_epi8(_mm_or_si128(bytes, mask), want);
    if (_mm_movemask_epi8(equal) != 0xFFFF) return false;
  }
  return window_matches_scalar(matcher, window, i);
}
#else
bool window_matches(const string_matcher& matcher, const unsigned char* window) {
  return window_matches_scalar(matcher, window, 0);
}
#endif

// Confirms the candidate start positions block + bit, in ascending order.
std::size_t first_confirmed(const string_matcher& matcher, const unsigned char* data,
                            std::size_t block, std::uint64_t bits, std::size_t last) {
  while (bits != 0) {
    const std::size_t position = block + static_cast<std::size_t>(__builtin_ctzll(bits));
    // A block can cover starts too close to the end to hold the pattern. Bits are taken lowest
    // first, so once one lies past last the others do too, and stopping here keeps the comparison
    // inside the data.
    if (position > last) return kNoMatch;
    if (window_matches(matcher, data + position)) return position;
    // Clears the lowest set bit, which was the start just rejected.
    bits &= bits - 1;
  }
  return kNoMatch;
}

#if PLATTERHUNT_X86
// Each vector filter looks at blocks of start positions while both filter
// loads stay inside the data, and leaves *position at the first start it did
// not look at.  It returns the first confirmed match, or kNoMatch.

std::size_t filter_blocks_sse2(const string_matcher& matcher, const unsigned char* data,
                               std::size_t size, std::size_t last, std::size_t* position) {
  const std::size_t first = matcher.filter_first;
  const std::size_t second = matcher.filter_second;
  // The farther filter offset decides how far the loads reach beyond a block of starts.
  const std::size_t reach = first > second ? first : second;
  const __m128i first_mask = _mm_set1_epi8(static_cast<char>(matcher.fold_mask[first]));
  const __m128i first_want = _mm_set1_epi8(static_cast<char>(matcher.folded[first]));
  const __m128i second_mask = _mm_set1_epi8(static_cast<char>(matcher.fold_mask[second]));
  const __m128i second_want = _mm_set1_epi8(static_cast<char>(matcher.folded[second]));
  auto bits_at = [&](const unsigned char* at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + first));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + second));
    const __m128i equal = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_mask), first_want),
                                        _mm_cmpeq_epi8(_mm_or_si128(b, second_mask), second_want));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(equal)));
  };
  std::size_t at = *position;
  // The farthest load ends at + 32 + reach bytes into the data. Testing at <= last first also
  // keeps size - at from wrapping below zero.
  while (at <= last && size - at >= 32 + reach) {
    // Bit k of the joined word stands for the start at + k, which is what first_confirmed expects.
    const std::uint64_t bits = bits_at(data + at) | (bits_at(data + at + 16) << 16);
    if (bits != 0) {
      const std::size_t found = first_confirmed(matcher, data, at, bits, last);
      if (found != kNoMatch) return found;
    }
    at += 32;
  }
  *position = at;
  return kNoMatch;
}

// The same filter as the SSE2 one with 64 starts per round. The attribute lets this function alone
// use AVX2, so it may be called only on a processor that has it.
__attribute__((target("avx2"))) std::size_t filter_blocks_avx2(const string_matcher& matcher,
                                                               const unsigned char* data,
                                                               std::size_t size, std::size_t last,
                                                               std::size_t* position) {
  const std::size_t first = matcher.filter_first;
  const std::size_t second = matcher.filter_second;
  const std::size_t reach = first > second ? first : second;
  const __m256i first_mask = _mm256_set1_epi8(static_cast<char>(matcher.fold_mask[first]));
  const __m256i first_want = _mm256_set1_epi8(static_cast<char>(matcher.folded[first]));
  const __m256i second_mask = _mm256_set1_epi8(static_cast<char>(matcher.fold_mask[second]));
  const __m256i second_want = _mm256_set1_epi8(static_cast<char>(matcher.folded[second]));
  // A lambda's body is a function of its own, so it has to carry the target attribute too.
  auto bits_at = [&](const unsigned char* at) __attribute__((target("avx2"))) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + first));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + second));
    const __m256i equal =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_mask), first_want),
                         _mm256_cmpeq_epi8(_mm256_or_si256(b, second_mask), second_want));
    // The mask fills all 32 bits of an int. Without the unsigned cast, a match in the top byte
    // would make it negative, and widening would set the upper 32 bits as false candidates.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(equal)));
  };
  std::size_t at = *position;
  while (at <= last && size - at >= 64 + reach) {
    const std::uint64_t bits = bits_at(data + at) | (bits_at(data + at + 32) << 32);
    if (bits != 0) {
      const std::size_t found = first_confirmed(matcher, data, at, bits, last);
      if (found != kNoMatch) return found;
    }
    at += 64;
  }
  *position = at;
  return kNoMatch;
}
#endif

// A named instruction set is passed through unchecked, so a caller that names one must first have
// asked match_isa_available; only best is resolved by asking the processor.
match_isa resolve(match_isa isa) {
  if (isa != match_isa::best) return isa;
  if (match_isa_available(match_isa::avx2)) return match_isa::avx2;
  if (match_isa_available(match_isa::sse2)) return match_isa::sse2;
  return match_isa::scalar;
}

}  // namespace

bool match_isa_available(match_isa isa) {
  switch (isa) {
    case match_isa::best:
    case match_isa::scalar:
      return true;
#if PLATTERHUNT_X86
    case match_isa::sse2:
      return true;
    case match_isa::avx2: {
      // The processor is asked once, and later calls reuse the answer.
      static const bool has_avx2 = __builtin_cpu_supports("avx2");
      return has_avx2;
    }
#else
    // Without the x86 code, both vector sets count as unavailable and best resolves to scalar.
    default:
      return false;
#endif
  }
  return false;
}

void prepare_string_matcher(const unsigned char* pattern, std::uint32_t length,
                            string_matcher* matcher) {
  std::memset(matcher, 0, sizeof *matcher);
  matcher->length = length;
  for (std::uint32_t i = 0; i < length; ++i) {
    matcher->fold_mask[i] = is_ascii_letter(pattern[i]) ? 0x20 : 0x00;
    matcher->folded[i] = ascii_lower(pattern[i]);
  }
  choose_filter_bytes(matcher);
}

std::size_t next_match(const string_matcher& matcher, const unsigned char* data, std::size_t size,
                       std::size_t from, match_isa isa) {
  if (matcher.length == 0) return from < size ? from : kNoMatch;
  // Keeps the subtraction below from wrapping.
  if (matcher.length > size) return kNoMatch;
  const std::size_t last = size - matcher.length;
  std::size_t position = from;
  std::size_t found = kNoMatch;
  switch (resolve(isa)) {
#if PLATTERHUNT_X86
    case match_isa::avx2:
      // With 100 bytes, a pattern of 5 and reach 2, one round covers starts 0 to 63. The next
      // would need 66 bytes and has 36, so position is left at 64 and the loop below tries 64 to
      // 95.
      found = filter_blocks_avx2(matcher, data, size, last, &position);
      break;
    case match_isa::sse2:
      found = filter_blocks_sse2(matcher, data, size, last, &position);
      break;
#endif
    default:
      break;
  }
  if (found != kNoMatch) return found;
  const std::uint32_t first = matcher.filter_first;
  // Finishes the starts a vector filter left over, and is the whole search for scalar. When from
  // lies beyond last it does not run at all.
  for (; position <= last; ++position) {
    if ((data[position + first] | matcher.fold_mask[first]) == matcher.folded[first] &&
        window_matches(matcher, data + position))
      return position;
  }
  return kNoMatch;
}

std::size_t next_match_plain(const unsigned char* pattern, std::uint32_t length,
                             const unsigned char* data, std::size_t size, std::size_t from) {
  const std::size_t end = length == 0 ? size : (size >= length ? size - length + 1 : 0);
  for (std::size_t position = from; position < end; ++position) {
    bool equal = true;
    for (std::uint32_t i = 0; i < length && equal; ++i)
      equal = ascii_lower(data[position + i]) == ascii_lower(pattern[i]);
    if (equal) return position;
  }
  return kNoMatch;
}

namespace {

struct single_literal {
  string_matcher prepared;
  std::uint32_t id;
};


bool scan_single_literal(const matcher& self, matcher_scratch*, const unsigned char* bytes,
                         std::size_t length, std::uint64_t, const match_sink& sink, std::string*) {
  const single_literal* literal = static_cast<const single_literal*>(self.state);
  const std::uint32_t size = literal->prepared.length;
  // Resuming one byte after each start, not after each end, finds overlapping occurrences: "aa" in
  // "aaaa" is reported at 0, 1 and 2. The end passed to the sink is one past the last matching
  // byte.
  for (std::size_t at = next_match(literal->prepared, bytes, length, 0); at != kNoMatch;
       at = next_match(literal->prepared, bytes, length, at + 1))
    sink.on_match(sink.context, literal->id, at, at + size);
  return true;
}

// Pairs with the new in make_single_literal_matcher.
void release_single_literal(void* state) { delete static_cast<single_literal*>(state); }

}  // namespace

bool make_single_literal_matcher(const unsigned char* pattern, std::uint32_t length,
                                 std::uint32_t id, matcher* out) {
  single_literal* literal = new (std::nothrow) single_literal;
  if (literal == nullptr) return false;
  prepare_string_matcher(pattern, length, &literal->prepared);
  literal->id = id;
  // The scan of one pattern is faster than the hand-over to a second thread.
  *out = matcher{literal,         length,          false,
                 false,           no_scratch,      free_no_scratch,
                 scan_single_literal, release_single_literal};
  out->light = true;
  return true;
}
