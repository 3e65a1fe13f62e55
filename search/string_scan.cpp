#include "search/string_scan.h"

#include <cstdio>
#include <cstring>

#include "disk/physical_disk.h"
#include "search/sector_dump.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

unsigned char fold_to_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A'))
                                : c;
}

bool is_ascii_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool window_matches(const string_matcher& matcher, const unsigned char* window) {
  std::uint32_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= matcher.length; i += 16) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + i));
    const __m128i mask =
        _mm_load_si128(reinterpret_cast<const __m128i*>(matcher.fold_mask + i));
    const __m128i want =
        _mm_load_si128(reinterpret_cast<const __m128i*>(matcher.folded + i));
    const __m128i equal = _mm_cmpeq_epi8(_mm_or_si128(bytes, mask), want);
    if (_mm_movemask_epi8(equal) != 0xFFFF) return false;
  }
#endif
  for (; i < matcher.length; ++i)
    if ((window[i] | matcher.fold_mask[i]) != matcher.folded[i]) return false;
  return true;
}

#if defined(__SSE2__)
// Filters 16 start positions at once on the two filter bytes.
struct candidate_filter {
  __m128i first_mask, first_want, second_mask, second_want;
  std::uint32_t second_offset;
};

candidate_filter make_filter(const string_matcher& matcher) {
  const std::uint32_t offset = matcher.filter_offset;
  return candidate_filter{
      _mm_set1_epi8(static_cast<char>(matcher.fold_mask[0])),
      _mm_set1_epi8(static_cast<char>(matcher.folded[0])),
      _mm_set1_epi8(static_cast<char>(matcher.fold_mask[offset])),
      _mm_set1_epi8(static_cast<char>(matcher.folded[offset])), offset};
}

// Bit i set: start position at + i passes the filter.
unsigned candidate_bits(const candidate_filter& filter, const unsigned char* at) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i second = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(at + filter.second_offset));
  const __m128i first_equal = _mm_cmpeq_epi8(
      _mm_or_si128(first, filter.first_mask), filter.first_want);
  const __m128i second_equal = _mm_cmpeq_epi8(
      _mm_or_si128(second, filter.second_mask), filter.second_want);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_and_si128(first_equal, second_equal)));
}

// Confirms the candidates of one block in ascending order.
std::size_t first_confirmed(const string_matcher& matcher,
                            const unsigned char* data, std::size_t block,
                            std::uint64_t bits, std::size_t last) {
  while (bits != 0) {
    const std::size_t position =
        block + static_cast<std::size_t>(__builtin_ctzll(bits));
    if (position > last) return kNoMatch;
    if (window_matches(matcher, data + position)) return position;
    bits &= bits - 1;
  }
  return kNoMatch;
}
#endif

}  // namespace

void prepare_string_matcher(const unsigned char* pattern, std::uint32_t length,
                            string_matcher* matcher) {
  std::memset(matcher, 0, sizeof *matcher);
  matcher->length = length;
  for (std::uint32_t i = 0; i < length; ++i) {
    const bool letter = is_ascii_letter(pattern[i]);
    matcher->fold_mask[i] = letter ? 0x20 : 0x00;
    matcher->folded[i] = fold_to_lower(pattern[i]);
  }
  matcher->filter_offset = length == 0 ? 0 : length - 1;
  for (std::uint32_t i = length; i-- > 1;) {
    if (matcher->folded[i] != matcher->folded[0]) {
      matcher->filter_offset = i;
      break;
    }
  }
}

std::size_t next_match(const string_matcher& matcher,
                       const unsigned char* data, std::size_t size,
                       std::size_t from) {
  if (matcher.length == 0) return from < size ? from : kNoMatch;
  if (matcher.length > size) return kNoMatch;
  const std::size_t last = size - matcher.length;
  std::size_t position = from;
#if defined(__SSE2__)
  const candidate_filter filter = make_filter(matcher);
  const std::size_t reach = filter.second_offset;
  // Blocks of 32 start positions while both filter loads stay in the data.
  while (position <= last && size - position >= 32 + reach) {
    const std::uint64_t bits =
        candidate_bits(filter, data + position) |
        (static_cast<std::uint64_t>(candidate_bits(filter, data + position + 16))
         << 16);
    if (bits != 0) {
      const std::size_t found =
          first_confirmed(matcher, data, position, bits, last);
      if (found != kNoMatch) return found;
    }
    position += 32;
  }
#endif
  for (; position <= last; ++position) {
    if ((data[position] | matcher.fold_mask[0]) == matcher.folded[0] &&
        window_matches(matcher, data + position))
      return position;
  }
  return kNoMatch;
}

std::size_t next_match_plain(const unsigned char* pattern,
                             std::uint32_t length, const unsigned char* data,
                             std::size_t size, std::size_t from) {
  const std::size_t end =
      length == 0 ? size : (size >= length ? size - length + 1 : 0);
  for (std::size_t position = from; position < end; ++position) {
    bool equal = true;
    for (std::uint32_t i = 0; i < length && equal; ++i)
      equal = fold_to_lower(data[position + i]) == fold_to_lower(pattern[i]);
    if (equal) return position;
  }
  return kNoMatch;
}

void close_report_line(match_tracker* tracker) {
  std::fprintf(stderr, " %d time", static_cast<int>(tracker->repeat_count));
  if (tracker->repeat_count > 1) std::fputs("s", stderr);
  std::fputs("\n", stderr);
  if (tracker->failed_dump_ordinal != 0) {
    char name[kDumpNameSize];
    format_dump_name(tracker->failed_dump_ordinal, name);
    std::fprintf(stderr, "Warning: Dump file %s not written: %s\n", name,
                 dump_failure_reason(tracker->failed_dump_error));
    tracker->failed_dump_ordinal = 0;
    tracker->failed_dump_error = 0;
  }
}

namespace {

void open_report_line(const unsigned char* track, std::uint16_t cylinder,
                      std::uint16_t head, std::uint32_t sector_index,
                      const search_options& options, match_tracker* tracker) {
  if (tracker->repeat_count > 0) close_report_line(tracker);
  tracker->has_last = true;
  tracker->last_cylinder = cylinder;
  tracker->last_head = head;
  tracker->last_sector_index = sector_index;
  tracker->found = true;
  std::fprintf(stderr, "Info: Found \"%s\" at c:h:s %d:%d:%d",
               reinterpret_cast<const char*>(options.pattern), cylinder, head,
               static_cast<int>(sector_index + 1));
  tracker->report_ordinal += 1;
  if (options.dump_sectors) {
    const int error = dump_sector(tracker->report_ordinal,
                                  track + sector_index * kSectorSize);
    if (error != 0) {
      tracker->failed_dump_ordinal = tracker->report_ordinal;
      tracker->failed_dump_error = error;
    }
  }
  tracker->repeat_count = 1;
}

}  // namespace

void scan_track_for_string(const unsigned char* track,
                           std::uint32_t track_length, std::uint16_t cylinder,
                           std::uint16_t head, const search_options& options,
                           match_tracker* tracker) {
  tracker->repeat_count = 0;
  string_matcher matcher;
  prepare_string_matcher(options.pattern, options.pattern_length, &matcher);
  for (std::size_t position = next_match(matcher, track, track_length, 0);
       position != kNoMatch;
       position = next_match(matcher, track, track_length, position + 1)) {
    const std::uint32_t sector_index =
        static_cast<std::uint32_t>(position / kSectorSize);
    if (tracker->has_last && tracker->last_cylinder == cylinder &&
        tracker->last_head == head &&
        tracker->last_sector_index == sector_index) {
      tracker->repeat_count += 1;
      continue;
    }
    open_report_line(track, cylinder, head, sector_index, options, tracker);
  }
  if (tracker->repeat_count > 0) {
    close_report_line(tracker);
    tracker->repeat_count = 0;
  }
}
