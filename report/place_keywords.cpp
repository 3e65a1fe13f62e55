#include "report/place_keywords.h"

#include <algorithm>
#include <cstring>

namespace {

// The containers an occurrence came from, as a member of its place: a
// file's own data read as its file system assembles it is the place itself
// (a named stream of it is a member of it).
std::string chain_text(const decoded_origin& origin) {
  std::string text;
  for (std::uint32_t i = 0; i < origin.chain_length; ++i) {
    const container_link& link = origin.chain[i];
    if (i == 0 && std::strcmp(link.kind, "file") == 0) continue;
    if (!text.empty()) text += " > ";
    if (link.name_length > 0)
      text.append(reinterpret_cast<const char*>(link.name), link.name_length);
    else
      text += link.kind;
  }
  return text;
}

void add_count(std::vector<keyword_count>* counts, const keyword* word) {
  for (keyword_count& count : *counts) {
    if (count.word == word) {
      count.occurrences += 1;
      return;
    }
  }
  counts->push_back(keyword_count{word, 1});
}

bool in_keyword_order(const keyword_count& a, const keyword_count& b) {
  return a.word->index < b.word->index;
}

}  // namespace

void note_occurrence_words(occurrence_words* words, const find_record& find) {
  for (std::uint32_t i = 0; i < find.count; ++i) {
    // As many as the places are made for: past those, no place is known.
    if (words->keyword_of.size() == kMaxPlacedFinds) return;
    const decoded_origin* origin = find.occurrences[i].origin;
    std::uint32_t chain = 0;
    const std::string text = origin != nullptr ? chain_text(*origin) : "";
    if (!text.empty()) {
      auto [at, added] =
          words->chain_ids.emplace(text, static_cast<std::uint32_t>(words->chains.size()));
      if (added) words->chains.push_back(text);
      chain = at->second;
    }
    words->keyword_of.push_back(find.kind == find_kind::keyword ? find.word : nullptr);
    words->chain_of.push_back(chain);
  }
}

std::vector<place_keywords> keywords_by_place(const occurrence_words& words,
                                              const places_found& places) {
  std::vector<place_keywords> by_place(places.places.size());
  // Per place, the member each chain has there.
  std::vector<std::map<std::uint32_t, std::size_t>> member_at(places.places.size());
  const std::size_t count = std::min(words.keyword_of.size(), places.place_of.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t place = places.place_of[i];
    const keyword* word = words.keyword_of[i];
    if (place == kNoPlace || place >= by_place.size() || word == nullptr) continue;
    place_keywords& here = by_place[place];
    add_count(&here.keywords, word);
    const std::uint32_t chain = words.chain_of[i];
    if (chain == 0) continue;
    auto [at, added] = member_at[place].emplace(chain, here.members.size());
    if (added) here.members.push_back(member_keywords{words.chains[chain], {}});
    add_count(&here.members[at->second].keywords, word);
  }
  for (place_keywords& here : by_place) {
    std::sort(here.keywords.begin(), here.keywords.end(), in_keyword_order);
    for (member_keywords& member : here.members)
      std::sort(member.keywords.begin(), member.keywords.end(), in_keyword_order);
  }
  return by_place;
}
