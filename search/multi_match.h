// Many literal byte patterns searched at once, in one pass over a stream of
// blocks, through Vectorscan's literal compiler in streaming mode.  ASCII
// letters match in either case; every other byte only equals itself.  Every
// occurrence is reported, overlapping ones included, in the order of its
// end in the stream, also one that spans two blocks.
#ifndef PLATTERHUNT_SEARCH_MULTI_MATCH_H_
#define PLATTERHUNT_SEARCH_MULTI_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct literal_pattern {
  const unsigned char* bytes;
  std::size_t length;  // at least 1
  std::uint32_t id;
};

// Called for every occurrence: the pattern's id, and the offset in the
// stream just past its last byte.
struct match_sink {
  void* context;
  void (*on_match)(void* context, std::uint32_t id, std::uint64_t end);
};

struct multi_matcher;

// Compiles the patterns and opens a stream.  Null, with the engine's reason
// in `*error`, when they cannot be compiled or the processor lacks what the
// engine needs.
multi_matcher* open_multi_matcher(const literal_pattern* patterns, std::size_t count,
                                  std::string* error);

// Searches the next block of the stream.  False, with the reason, when the
// engine fails.
bool multi_match_block(multi_matcher* matcher, const unsigned char* bytes, std::size_t length,
                       const match_sink& sink, std::string* error);

// Ends the stream (reporting what only its end decides) and frees the
// matcher.  False, with the reason, when the engine fails.
bool close_multi_matcher(multi_matcher* matcher, const match_sink& sink, std::string* error);

// Frees the matcher without ending its stream (a search given up).
void discard_multi_matcher(multi_matcher* matcher);

#endif  // PLATTERHUNT_SEARCH_MULTI_MATCH_H_
