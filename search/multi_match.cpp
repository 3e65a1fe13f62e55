#include "search/multi_match.h"

#include <hs/hs.h>

#include <new>
#include <vector>

struct multi_matcher {
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  hs_stream_t* stream = nullptr;
};

namespace {

std::string engine_error(const char* what, hs_error_t code) {
  return std::string(what) + " (Vectorscan error " + std::to_string(code) + ")";
}

int forward_match(unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                  void* context) {
  const match_sink* sink = static_cast<const match_sink*>(context);
  sink->on_match(sink->context, id, to);
  return 0;
}

void free_matcher(multi_matcher* matcher) {
  if (matcher->stream != nullptr) hs_close_stream(matcher->stream, nullptr, nullptr, nullptr);
  if (matcher->scratch != nullptr) hs_free_scratch(matcher->scratch);
  if (matcher->database != nullptr) hs_free_database(matcher->database);
  delete matcher;
}

}  // namespace

multi_matcher* open_multi_matcher(const literal_pattern* patterns, std::size_t count,
                                  std::string* error) {
  if (hs_valid_platform() != HS_SUCCESS) {
    *error = "this processor lacks the instructions the keyword engine needs (SSSE3)";
    return nullptr;
  }
  std::vector<const char*> expressions(count);
  std::vector<std::size_t> lengths(count);
  std::vector<unsigned> flags(count, HS_FLAG_CASELESS);
  std::vector<unsigned> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    expressions[i] = reinterpret_cast<const char*>(patterns[i].bytes);
    lengths[i] = patterns[i].length;
    ids[i] = patterns[i].id;
  }
  multi_matcher* matcher = new (std::nothrow) multi_matcher;
  if (matcher == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  hs_compile_error_t* compile_error = nullptr;
  if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                           static_cast<unsigned>(count), HS_MODE_STREAM, nullptr,
                           &matcher->database, &compile_error) != HS_SUCCESS) {
    *error = compile_error != nullptr ? compile_error->message : "the keywords cannot be compiled";
    hs_free_compile_error(compile_error);
    free_matcher(matcher);
    return nullptr;
  }
  hs_error_t code = hs_alloc_scratch(matcher->database, &matcher->scratch);
  if (code == HS_SUCCESS) code = hs_open_stream(matcher->database, 0, &matcher->stream);
  if (code != HS_SUCCESS) {
    *error = engine_error("the keyword engine cannot start", code);
    free_matcher(matcher);
    return nullptr;
  }
  return matcher;
}

bool multi_match_block(multi_matcher* matcher, const unsigned char* bytes, std::size_t length,
                       const match_sink& sink, std::string* error) {
  // The engine takes blocks of at most 4 GiB at a time.
  while (length > 0) {
    const std::size_t piece = length < 0x40000000u ? length : 0x40000000u;
    const hs_error_t code =
        hs_scan_stream(matcher->stream, reinterpret_cast<const char*>(bytes),
                       static_cast<unsigned>(piece), 0, matcher->scratch, forward_match,
                       const_cast<match_sink*>(&sink));
    if (code != HS_SUCCESS) {
      *error = engine_error("the keyword engine failed", code);
      return false;
    }
    bytes += piece;
    length -= piece;
  }
  return true;
}

bool close_multi_matcher(multi_matcher* matcher, const match_sink& sink, std::string* error) {
  const hs_error_t code = hs_close_stream(matcher->stream, matcher->scratch, forward_match,
                                          const_cast<match_sink*>(&sink));
  matcher->stream = nullptr;
  free_matcher(matcher);
  if (code != HS_SUCCESS) {
    *error = engine_error("the keyword engine failed at the end", code);
    return false;
  }
  return true;
}

void discard_multi_matcher(multi_matcher* matcher) {
  if (matcher != nullptr) free_matcher(matcher);
}
