/*
 * Clears the state it releases, so a second call does nothing; scans without working memory share
 * one static byte.
 */
#include "search/matcher.h"

void free_matcher(matcher* used) {
  if (used->state != nullptr && used->release != nullptr) used->release(used->state);
  used->state = nullptr;
}

matcher_scratch* no_scratch(const matcher&, std::string*) {
  static char nothing;
  return reinterpret_cast<matcher_scratch*>(&nothing);
}

void free_no_scratch(matcher_scratch*) {}
