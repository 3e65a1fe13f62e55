/*
 * Turns a finished keyword set into what a scan needs: a table that says what each pattern is, and
 * a matcher that finds the patterns. The two are built apart but tied by number: a pattern's id is
 * its position in the set, and container signatures follow from set.patterns.size() on.
 * make_keyword_matcher picks the engine by what there is to look for: spelled keywords, nothing,
 * one literal or several. Both sides are built from pointers into the set, so it must not change
 * meanwhile.
 */
#include "search/keyword_search.h"

#include <vector>

#include "search/containers.h"
#include "search/multi_match.h"
#include "search/string_match.h"

namespace {


// Succeeds without ever calling the sink; the matcher for a search with no literals left.
bool find_nothing(const matcher&, matcher_scratch*, const unsigned char*, std::size_t,
                  std::uint64_t, const match_sink&, std::string*) {
  return true;
}

}  // namespace

pattern_table keyword_patterns(const keyword_set& set, bool containers) {
  pattern_table table{{}, set.words.data(), static_cast<std::uint32_t>(set.words.size()), false};
  // No keyword has this index, so the first pattern does not count as a second form.
  std::uint32_t previous_keyword = UINT32_MAX;
  for (const search_pattern& pattern : set.patterns) {
    if (is_spelled(pattern)) {
      // A spelled pattern has no single byte string: its bytes are null and its length is that of
      // the longest spelling.
      table.patterns.push_back(pattern_info{find_kind::keyword, pattern.keyword_index,
                                            pattern.form, nullptr, pattern.spelling.longest});
      // Two spelled forms of one keyword may match the same bytes.
      if (pattern.keyword_index == previous_keyword) table.forms_may_overlap = true;
    } else {
      table.patterns.push_back(
          pattern_info{find_kind::keyword, pattern.keyword_index, pattern.form,
                       reinterpret_cast<const unsigned char*>(pattern.bytes.data()),
                       static_cast<std::uint32_t>(pattern.bytes.size())});
    }
    // Comparing neighbours is enough, as finish_keyword_set adds the patterns of one keyword in a
    // row.
    previous_keyword = pattern.keyword_index;
  }
  if (containers)
    for (const container_signature& signature : kContainerSignatures)
      table.patterns.push_back(pattern_info{find_kind::container_start, UINT32_MAX,
                                            text_form::ascii, signature.bytes,
                                            static_cast<std::uint32_t>(signature.length)});
  return table;
}

namespace {

// The container signatures as literals, numbered after the set's patterns.
void add_signature_literals(const keyword_set& set, std::vector<literal_pattern>* literals) {
  // With 3 patterns in the set the signatures get ids 3, 4 and so on, their positions in the table
  // from keyword_patterns.
  std::uint32_t id = static_cast<std::uint32_t>(set.patterns.size());
  for (const container_signature& signature : kContainerSignatures)
    literals->push_back(literal_pattern{signature.bytes, signature.length, id++});
}

// Spelled keywords go through their anchors, with every literal among them.
bool make_spelling_matcher(const keyword_set& set, bool containers, matcher* out,
                           std::string* error) {
  std::vector<literal_pattern> literals;
  if (containers) add_signature_literals(set, &literals);
  std::vector<spelled_pattern> spelled;
  for (std::uint32_t id = 0; id < set.patterns.size(); ++id) {
    const search_pattern& pattern = set.patterns[id];
    if (is_spelled(pattern))
      spelled.push_back(spelled_pattern{&pattern.spelling, id});
    else if (!pattern.bytes.empty())
      literals.push_back(literal_pattern{
          reinterpret_cast<const unsigned char*>(pattern.bytes.data()), pattern.bytes.size(), id});
  }
  return make_keyword_set_matcher(literals.data(), literals.size(), spelled.data(),
                                  spelled.size(), kMaxKeywordDatabaseBytes, out, error);
}

}  // namespace

bool make_keyword_matcher(const keyword_set& set, bool own_engine_for_one, matcher* out,
                          std::string* error, bool containers) {
  // A single spelled pattern sends the whole set this way, literals included.
  for (const search_pattern& pattern : set.patterns)
    if (is_spelled(pattern)) return make_spelling_matcher(set, containers, out, error);
  std::vector<literal_pattern> literals;
  if (containers) add_signature_literals(set, &literals);
  // Patterns of no bytes are left out without renumbering the rest: if pattern 0 is empty, the
  // next one still has id 1, as the table expects.
  for (std::uint32_t id = 0; id < set.patterns.size(); ++id) {
    const std::string& bytes = set.patterns[id].bytes;
    if (!bytes.empty())
      literals.push_back(
          literal_pattern{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), id});
  }
  if (literals.empty()) {
    // Patterns of no bytes occur everywhere without being looked for.
    *out = matcher{nullptr, 0, false, false, no_scratch, free_no_scratch, find_nothing, nullptr};
    return true;
  }
  // Signatures count as literals here too. A pattern longer than kMaxPatternLength goes to the set
  // matcher even when it is alone.
  if (literals.size() == 1 && own_engine_for_one && literals[0].length <= kMaxPatternLength) {
    if (make_single_literal_matcher(literals[0].bytes,
                                    static_cast<std::uint32_t>(literals[0].length),
                                    literals[0].id, out))
      return true;
    *error = "out of memory";
    return false;
  }
  return make_literal_set_matcher(literals.data(), literals.size(), out, error);
}
