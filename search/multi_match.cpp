#include "search/multi_match.h"

#include <hs/hs.h>

#include <vector>

struct multi_matcher {
  hs_database_t* database;
};

struct match_scratch {
  hs_scratch_t* scratch;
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

}  // namespace

multi_matcher* compile_multi_matcher(const literal_pattern* patterns, std::size_t count,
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
  hs_database_t* database = nullptr;
  hs_compile_error_t* compile_error = nullptr;
  if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                           static_cast<unsigned>(count), HS_MODE_BLOCK, nullptr, &database,
                           &compile_error) != HS_SUCCESS) {
    *error = compile_error != nullptr ? compile_error->message : "the keywords cannot be compiled";
    hs_free_compile_error(compile_error);
    return nullptr;
  }
  return new multi_matcher{database};
}

match_scratch* new_match_scratch(const multi_matcher* matcher, std::string* error) {
  hs_scratch_t* scratch = nullptr;
  const hs_error_t code = hs_alloc_scratch(matcher->database, &scratch);
  if (code != HS_SUCCESS) {
    *error = engine_error("the keyword engine cannot start", code);
    return nullptr;
  }
  return new match_scratch{scratch};
}

bool multi_match_block(const multi_matcher* matcher, match_scratch* scratch,
                       const unsigned char* bytes, std::size_t length, const match_sink& sink,
                       std::string* error) {
  const hs_error_t code = hs_scan(matcher->database, reinterpret_cast<const char*>(bytes),
                                  static_cast<unsigned>(length), 0, scratch->scratch, forward_match,
                                  const_cast<match_sink*>(&sink));
  if (code != HS_SUCCESS) {
    *error = engine_error("the keyword engine failed", code);
    return false;
  }
  return true;
}

void free_match_scratch(match_scratch* scratch) {
  if (scratch == nullptr) return;
  hs_free_scratch(scratch->scratch);
  delete scratch;
}

void free_multi_matcher(multi_matcher* matcher) {
  if (matcher == nullptr) return;
  hs_free_database(matcher->database);
  delete matcher;
}
