// The keywords a string search looks for, as the command line names them:
// the /STRING: text first, then every keyword of the /STRINGS: list file.
#ifndef PLATTERHUNT_CLI_KEYWORD_LIST_H_
#define PLATTERHUNT_CLI_KEYWORD_LIST_H_

#include "cli/options.h"
#include "search/keywords.h"

// A list file larger than this cannot be a list of at most 100000 keywords
// of at most 255 bytes.
constexpr long kMaxKeywordListBytes = 32L * 1024 * 1024;

// Fills and finishes `set`.  Returns 0, or the exit status 1 after an
// "Error: " line that names the file and the line when the list cannot be
// read, holds no keyword, or has a keyword that is too long, not UTF-8 where
// /UTF16 needs it, or one too many.
int gather_keywords(const search_options& options, keyword_set* set);

#endif  // PLATTERHUNT_CLI_KEYWORD_LIST_H_
