#include "search/multi_match.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The engine refuses a literal that begins with a NUL byte (it takes it for
// an empty one), and UTF-16LE text often does (U+0100 to U+01FF, U+4E00,
// ...).  Such a pattern is compiled without its leading NUL bytes, and each
// occurrence of the rest counts only where those bytes stand before it.
struct compiled_pattern {
  std::uint32_t id;          // the caller's
  std::size_t length;        // whole, in bytes (the longest, for a spelling)
  std::size_t leading_nuls;  // left out of what the engine looks for
  // A keyword's spellings: the literal is its anchor, and the occurrences
  // are found around it.  Null for a literal of its own.
  const keyword_spelling* spelling;
  const spelling_anchor* anchor;
};

// The engine's compiler takes time and memory that grow faster than the
// number of literals: a large set is compiled as several databases of at
// most this many, each searched in turn.
constexpr std::size_t kLiteralsPerDatabase = 12000;

// From this many databases on, two are compiled at once (compile_parts).
constexpr std::size_t kPartsCompiledTwoAtATime = 3;

// Up to this many literals (a keyword or a few, with the container
// signatures) the engine scans about as fast as the bytes are copied in
// from the page cache: halving a piece between two threads then only adds
// the hand-over, and takes the core the read-ahead copies on.
constexpr std::size_t kOneThreadLiterals = 100;

namespace {

// The literals to compile, split into `parts` databases of about the same
// number each.
struct literal_batch {
  const char* const* expressions;
  const unsigned* flags;
  const unsigned* ids;
  const std::size_t* lengths;
  std::size_t total;
  std::size_t parts;
  std::size_t max_bytes;  // of all the databases together
};

struct compiled_part {
  hs_database_t* database = nullptr;  // null: `error` says why
  std::size_t size = 0;
  std::string error;
};

void compile_part(const literal_batch& batch, std::size_t part, compiled_part* out) {
  const std::size_t from = batch.total * part / batch.parts;
  const std::size_t to = batch.total * (part + 1) / batch.parts;
  hs_compile_error_t* compile_error = nullptr;
  if (hs_compile_lit_multi(batch.expressions + from, batch.flags + from, batch.ids + from,
                           batch.lengths + from, static_cast<unsigned>(to - from), HS_MODE_BLOCK,
                           nullptr, &out->database, &compile_error) != HS_SUCCESS) {
    out->database = nullptr;
    out->error =
        compile_error != nullptr ? compile_error->message : "the keywords cannot be compiled";
    hs_free_compile_error(compile_error);
  } else if (hs_database_size(out->database, &out->size) != HS_SUCCESS) {
    hs_free_database(out->database);
    out->database = nullptr;
    out->error = "the compiled keywords cannot be measured";
  }
}

// Compiles the parts.  The compiler runs on one thread and takes tens of
// megabytes while it runs: a list of up to two databases (some 24,000
// literals) compiles in a second or so, one part at a time, and keeps its
// memory low; a longer one, which takes seconds, is compiled two parts at
// a time where there are two cores (never more: each compile's memory
// counts).  Compiling stops once the databases made are larger than
// allowed or one cannot be made: the parts not compiled stay without a
// database.
void compile_parts(const literal_batch& batch, std::vector<compiled_part>* out) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> stop{false};
  auto work = [&batch, out, &next, &bytes, &stop]() {
    for (std::size_t part; !stop && (part = next.fetch_add(1)) < batch.parts;) {
      compiled_part& made = (*out)[part];
      compile_part(batch, part, &made);
      if (made.database == nullptr || (bytes += made.size) > batch.max_bytes) stop = true;
    }
  };
  std::thread helper;
  if (batch.parts >= kPartsCompiledTwoAtATime && std::thread::hardware_concurrency() > 1) {
    // It takes no signals: those are the main thread's to handle.  Where
    // no thread can be had, this one compiles every part.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      helper = std::thread(work);
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  work();
  if (helper.joinable()) helper.join();
}

}  // namespace

struct multi_matcher {
  std::vector<hs_database_t*> databases;
  std::vector<compiled_pattern> patterns;  // by the engine's id
  std::size_t longest;                     // pattern, in bytes
  std::deque<spelling_anchor> anchors;     // of the spelled patterns
};

struct match_scratch {
  hs_scratch_t* scratch;
  std::vector<unsigned char> tail;  // a block's last stretch, then padding
  std::vector<spelled_occurrence> spelled;
};

namespace {

std::string engine_error(const char* what, hs_error_t code) {
  return std::string(what) + " (Vectorscan error " + std::to_string(code) + ")";
}

// Occurrences of one search that are passed on: those whose end lies in
// (after, up_to], moved by `shift` into the block's offsets.
struct passing {
  const multi_matcher* matcher;
  const unsigned char* bytes;  // those searched
  std::size_t real_length;     // of them, before any padding
  std::vector<spelled_occurrence>* spelled;
  const match_sink* sink;
  std::uint64_t after;
  std::uint64_t up_to;
  std::uint64_t shift;
};

int forward_match(unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                  void* context) {
  const passing* pass = static_cast<const passing*>(context);
  const compiled_pattern& pattern = pass->matcher->patterns[id];
  const std::uint64_t end = to + pass->shift;
  if (pattern.spelling != nullptr) {
    // The anchor may end anywhere in the occurrence: the occurrence's own
    // end says which search passes it on.
    occurrences_at_anchor(*pattern.spelling, *pattern.anchor, pass->bytes, pass->real_length,
                          static_cast<std::size_t>(to), pass->spelled);
    for (const spelled_occurrence& found : *pass->spelled) {
      const std::uint64_t found_end = found.end + pass->shift;
      if (found_end <= pass->after || found_end > pass->up_to) continue;
      pass->sink->on_match(pass->sink->context, pattern.id, found.start + pass->shift, found_end);
    }
    return 0;
  }
  if (end <= pass->after || end > pass->up_to) return 0;
  if (pattern.leading_nuls > 0) {
    if (to < pattern.length) return 0;  // would begin before the bytes searched
    const unsigned char* first = pass->bytes + (to - pattern.length);
    for (std::size_t i = 0; i < pattern.leading_nuls; ++i)
      if (first[i] != 0) return 0;
  }
  pass->sink->on_match(pass->sink->context, pattern.id, end - pattern.length, end);
  return 0;
}

bool scan_once(const multi_matcher* matcher, match_scratch* scratch, const unsigned char* bytes,
               std::size_t length, const passing& pass, std::string* error) {
  for (hs_database_t* database : matcher->databases) {
    const hs_error_t code =
        hs_scan(database, reinterpret_cast<const char*>(bytes), static_cast<unsigned>(length), 0,
                scratch->scratch, forward_match, const_cast<passing*>(&pass));
    if (code != HS_SUCCESS) {
      *error = engine_error("the keyword engine failed", code);
      return false;
    }
  }
  return true;
}

}  // namespace

multi_matcher* compile_multi_matcher(const literal_pattern* patterns, std::size_t count,
                                     std::string* error) {
  return compile_keyword_matcher(patterns, count, nullptr, 0, SIZE_MAX, error);
}

multi_matcher* compile_keyword_matcher(const literal_pattern* patterns, std::size_t count,
                                       const spelled_pattern* spelled, std::size_t spelled_count,
                                       std::size_t max_database_bytes, std::string* error) {
  if (hs_valid_platform() != HS_SUCCESS) {
    *error = "this processor lacks the instructions the keyword engine needs (SSSE3)";
    return nullptr;
  }
  std::deque<spelling_anchor> anchors;
  std::size_t anchor_literals = 0;
  for (std::size_t i = 0; i < spelled_count; ++i) {
    anchors.push_back(anchor_of(*spelled[i].spelling));
    anchor_literals += anchors.back().literals.size();
  }
  const std::size_t total = count + anchor_literals;
  std::vector<const char*> expressions(total);
  std::vector<std::size_t> lengths(total);
  std::vector<unsigned> flags(total, HS_FLAG_CASELESS);
  std::vector<unsigned> ids(total);
  std::vector<compiled_pattern> compiled(total);
  std::size_t longest = 0;
  std::size_t next = count;
  for (std::size_t i = 0; i < spelled_count; ++i) {
    const keyword_spelling& spelling = *spelled[i].spelling;
    longest = std::max<std::size_t>(longest, spelling.longest);
    for (const std::string& literal : anchors[i].literals) {
      // Leading NUL bytes are left to the match around the anchor.
      std::size_t nuls = 0;
      while (nuls < literal.size() && literal[nuls] == '\0') ++nuls;
      expressions[next] = literal.data() + nuls;
      lengths[next] = literal.size() - nuls;
      ids[next] = static_cast<unsigned>(next);
      compiled[next] = compiled_pattern{spelled[i].id, spelling.longest, 0, &spelling, &anchors[i]};
      ++next;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t nuls = 0;
    while (nuls < patterns[i].length && patterns[i].bytes[nuls] == 0) ++nuls;
    if (nuls == patterns[i].length) {
      *error = "a keyword of NUL bytes alone cannot be searched for";
      return nullptr;
    }
    expressions[i] = reinterpret_cast<const char*>(patterns[i].bytes + nuls);
    lengths[i] = patterns[i].length - nuls;
    ids[i] = static_cast<unsigned>(i);
    compiled[i] = compiled_pattern{patterns[i].id, patterns[i].length, nuls, nullptr, nullptr};
  }
  // As many databases as it takes, of about the same number of literals.
  const std::size_t parts = std::max<std::size_t>(
      1, (total + kLiteralsPerDatabase - 1) / kLiteralsPerDatabase);
  const literal_batch batch{expressions.data(), flags.data(), ids.data(),
                            lengths.data(),     total,        parts,
                            max_database_bytes};
  std::vector<compiled_part> compiled_parts(parts);
  compile_parts(batch, &compiled_parts);
  std::vector<hs_database_t*> databases;
  std::string failure;
  std::size_t size = 0;
  for (const compiled_part& part : compiled_parts) {
    if (failure.empty() && !part.error.empty()) failure = part.error;
    size += part.size;
    if (part.database != nullptr) databases.push_back(part.database);
  }
  if (failure.empty() && size > max_database_bytes)
    failure = "the compiled keywords would take more than the " +
              std::to_string(max_database_bytes >> 20) + " MiB allowed";
  if (!failure.empty() || databases.size() != parts) {
    for (hs_database_t* made : databases) hs_free_database(made);
    *error = failure.empty() ? "the keywords cannot be compiled" : failure;
    return nullptr;
  }
  for (std::size_t i = 0; i < count; ++i) longest = std::max(longest, patterns[i].length);
  return new multi_matcher{std::move(databases), std::move(compiled), longest,
                           std::move(anchors)};
}

match_scratch* new_match_scratch(const multi_matcher* matcher, std::string* error) {
  // One scratch serves every database it was allocated for.
  hs_scratch_t* scratch = nullptr;
  for (hs_database_t* database : matcher->databases) {
    const hs_error_t code = hs_alloc_scratch(database, &scratch);
    if (code != HS_SUCCESS) {
      hs_free_scratch(scratch);
      *error = engine_error("the keyword engine cannot start", code);
      return nullptr;
    }
  }
  return new match_scratch{scratch, {}, {}};
}

bool multi_match_block(const multi_matcher* matcher, match_scratch* scratch,
                       const unsigned char* bytes, std::size_t length, const match_sink& sink,
                       std::string* error) {
  // The block as it is, for what ends well before its end.
  std::uint64_t trusted = 0;
  if (length > kSafeDistance) {
    trusted = length - kSafeDistance;
    if (!scan_once(matcher, scratch, bytes, length,
                   passing{matcher, bytes, length, &scratch->spelled, &sink, 0, trusted, 0},
                   error))
      return false;
  }
  // Its last stretch again, from where an occurrence ending after the
  // trusted part can start, with padding after it.
  const std::size_t reach = kSafeDistance + matcher->longest;
  const std::size_t start = length > reach ? length - reach : 0;
  std::vector<unsigned char>& tail = scratch->tail;
  tail.assign(bytes + start, bytes + length);
  tail.resize(tail.size() + kSafeDistance, 0);
  return scan_once(
      matcher, scratch, tail.data(), tail.size(),
      passing{matcher, tail.data(), length - start, &scratch->spelled, &sink, trusted, length, start},
      error);
}

void free_match_scratch(match_scratch* scratch) {
  if (scratch == nullptr) return;
  hs_free_scratch(scratch->scratch);
  delete scratch;
}

void free_multi_matcher(multi_matcher* matcher) {
  if (matcher == nullptr) return;
  for (hs_database_t* database : matcher->databases) hs_free_database(database);
  delete matcher;
}

namespace {

matcher_scratch* new_literal_scratch(const matcher& self, std::string* error) {
  return reinterpret_cast<matcher_scratch*>(
      new_match_scratch(static_cast<const multi_matcher*>(self.state), error));
}

void free_literal_scratch(matcher_scratch* scratch) {
  free_match_scratch(reinterpret_cast<match_scratch*>(scratch));
}

bool scan_literals(const matcher& self, matcher_scratch* scratch, const unsigned char* bytes,
                   std::size_t length, std::uint64_t, const match_sink& sink, std::string* error) {
  return multi_match_block(static_cast<const multi_matcher*>(self.state),
                           reinterpret_cast<match_scratch*>(scratch), bytes, length, sink, error);
}

void release_literals(void* state) { free_multi_matcher(static_cast<multi_matcher*>(state)); }

}  // namespace

bool make_literal_set_matcher(const literal_pattern* patterns, std::size_t count, matcher* out,
                              std::string* error) {
  return make_keyword_set_matcher(patterns, count, nullptr, 0, SIZE_MAX, out, error);
}

bool make_keyword_set_matcher(const literal_pattern* patterns, std::size_t count,
                              const spelled_pattern* spelled, std::size_t spelled_count,
                              std::size_t max_database_bytes, matcher* out, std::string* error) {
  multi_matcher* compiled = compile_keyword_matcher(patterns, count, spelled, spelled_count,
                                                    max_database_bytes, error);
  if (compiled == nullptr) return false;
  *out = matcher{compiled,
                 static_cast<std::uint32_t>(compiled->longest),
                 spelled_count > 0 || count > kOneThreadLiterals,
                 false,
                 new_literal_scratch,
                 free_literal_scratch,
                 scan_literals,
                 release_literals};
  return true;
}
