#include "search/decoded_scan.h"

#include <algorithm>
#include <new>

#include "search/find.h"
#include "search/xml_text.h"

namespace {

struct pending_match {
  std::uint32_t pattern;
  std::uint64_t start;
  std::uint64_t end;
};

}  // namespace

struct decoded_scan {
  const matcher* finder = nullptr;
  matcher_scratch* scratch = nullptr;
  std::uint32_t kept_per_pattern = 0;
  // Patterns [0, budgeted_patterns) keep `budget` occurrences between them
  // (limit_kept), and each its first.
  std::uint32_t budgeted_patterns = 0;
  std::uint64_t budget = 0;
  std::uint64_t budget_used = 0;
  // Bytes kept from one piece to the next: enough for an occurrence that
  // spans them, with the context before it and after it.
  std::size_t carry_bytes = 0;

  // The last bytes of the data (the carry), then the piece being searched:
  // window[0] is byte `window_start` of the data.
  std::vector<unsigned char> window;
  // With text flags (xml_text.h): each window byte's, and only what the
  // text shows that the document's own bytes do not is counted.
  bool text_only = false;
  std::vector<unsigned char> flags;
  std::uint64_t window_start = 0;
  std::uint64_t piece_start = 0;  // where the piece begins, in the data

  std::vector<std::uint64_t> counts;    // by pattern
  std::vector<std::uint32_t> kept;      // by pattern
  std::vector<pending_match> pending;   // kept, waiting for the bytes after them
  std::vector<decoded_match> matches;
  std::vector<unsigned char> context;
};

namespace {

// Whether window bytes [start, end) hold markup or made bytes within them.
bool text_only_match(const decoded_scan& scan, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t i = start; i < end; ++i) {
    const unsigned char flag = scan.flags[static_cast<std::size_t>(i)];
    if ((flag & kTextMade) != 0 || (i > start && (flag & kTextBreak) != 0)) return true;
  }
  return false;
}

void collect(void* state, std::uint32_t id, std::uint64_t start, std::uint64_t end) {
  decoded_scan* scan = static_cast<decoded_scan*>(state);
  const std::uint64_t data_start = scan->window_start + start;
  const std::uint64_t data_end = scan->window_start + end;
  // One that ends in the carry was found with the piece before.
  if (data_end <= scan->piece_start || data_end == data_start) return;
  if (scan->text_only && !text_only_match(*scan, start, end)) return;
  if (id >= scan->counts.size()) {
    scan->counts.resize(id + 1, 0);
    scan->kept.resize(id + 1, 0);
  }
  scan->counts[id] += 1;
  if (scan->kept[id] >= scan->kept_per_pattern) return;
  if (id < scan->budgeted_patterns) {
    if (scan->kept[id] > 0 && scan->budget_used >= scan->budget) return;
    scan->budget_used += 1;
  }
  scan->kept[id] += 1;
  scan->pending.push_back(pending_match{id, data_start, data_end});
}

// Copies out the context of every pending occurrence whose bytes after it
// have arrived (all of them when `ended`).
void settle_pending(decoded_scan* scan, bool ended) {
  const std::uint64_t window_end = scan->window_start + scan->window.size();
  std::size_t waiting = 0;
  for (const pending_match& found : scan->pending) {
    if (!ended && found.end + kContextBytes > window_end) {
      scan->pending[waiting++] = found;
      continue;
    }
    const std::uint64_t from =
        std::max(scan->window_start, found.start - std::min<std::uint64_t>(found.start, kContextBytes));
    const std::uint64_t to = std::min(window_end, found.end + kContextBytes);
    decoded_match match{found.pattern, found.start, found.end, from,
                        static_cast<std::uint32_t>(scan->context.size()),
                        static_cast<std::uint32_t>(to - from)};
    const unsigned char* bytes = scan->window.data() + (from - scan->window_start);
    scan->context.insert(scan->context.end(), bytes, bytes + (to - from));
    scan->matches.push_back(match);
  }
  scan->pending.resize(waiting);
}

}  // namespace

decoded_scan* new_decoded_scan(const matcher& finder, std::uint32_t kept_per_pattern,
                               std::string* error) {
  decoded_scan* scan = new (std::nothrow) decoded_scan;
  if (scan == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  scan->finder = &finder;
  scan->kept_per_pattern = kept_per_pattern;
  scan->carry_bytes = finder.longest + 2 * std::size_t{kContextBytes};
  scan->scratch = finder.new_scratch(finder, error);
  if (scan->scratch == nullptr) {
    delete scan;
    return nullptr;
  }
  return scan;
}

void begin_decoded_data(decoded_scan* scan) {
  scan->window.clear();
  scan->flags.clear();
  scan->window_start = 0;
  scan->piece_start = 0;
  std::fill(scan->counts.begin(), scan->counts.end(), 0);
  std::fill(scan->kept.begin(), scan->kept.end(), 0);
  scan->pending.clear();
  scan->matches.clear();
  scan->context.clear();
  scan->budgeted_patterns = 0;
  scan->budget = 0;
  scan->budget_used = 0;
}

void limit_kept(decoded_scan* scan, std::uint32_t budgeted_patterns, std::uint64_t budget) {
  scan->budgeted_patterns = budgeted_patterns;
  scan->budget = budget;
}

bool scan_decoded_piece(decoded_scan* scan, const unsigned char* bytes, std::size_t length,
                        std::string* error) {
  return scan_text_piece(scan, bytes, nullptr, length, error);
}

bool scan_text_piece(decoded_scan* scan, const unsigned char* bytes, const unsigned char* flags,
                     std::size_t length, std::string* error) {
  if (length == 0) return true;
  // The window keeps the carry and takes the piece after it.
  const std::size_t carry = std::min(scan->carry_bytes, scan->window.size());
  scan->window_start += scan->window.size() - carry;
  scan->window.erase(scan->window.begin(), scan->window.end() - static_cast<std::ptrdiff_t>(carry));
  scan->piece_start = scan->window_start + carry;
  scan->window.insert(scan->window.end(), bytes, bytes + length);
  scan->text_only = flags != nullptr;
  if (scan->text_only) {
    scan->flags.erase(scan->flags.begin(),
                      scan->flags.end() - static_cast<std::ptrdiff_t>(std::min(carry, scan->flags.size())));
    scan->flags.insert(scan->flags.end(), flags, flags + length);
  }
  if (!scan->finder->scan(*scan->finder, scan->scratch, scan->window.data(), scan->window.size(),
                          scan->window_start, match_sink{scan, collect}, error))
    return false;
  settle_pending(scan, false);
  return true;
}

void end_decoded_data(decoded_scan* scan) {
  settle_pending(scan, true);
  std::sort(scan->matches.begin(), scan->matches.end(),
            [](const decoded_match& a, const decoded_match& b) {
              return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
            });
}

const std::vector<decoded_match>& decoded_matches(const decoded_scan* scan) {
  return scan->matches;
}

std::uint64_t decoded_count(const decoded_scan* scan, std::uint32_t pattern) {
  return pattern < scan->counts.size() ? scan->counts[pattern] : 0;
}

const unsigned char* decoded_context_bytes(const decoded_scan* scan) {
  return scan->context.data();
}

void free_decoded_scan(decoded_scan* scan) {
  if (scan == nullptr) return;
  if (scan->scratch != nullptr) scan->finder->free_scratch(scan->scratch);
  delete scan;
}
