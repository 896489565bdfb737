// Test-only: regular expressions over test output, compiled in one file of the test support
// library. std::regex is a large template that every file using it would compile again.
#pragma once

#include <string>
#include <vector>

namespace textmatch {

/// One match: the whole matched text, then each group (an unmatched group is empty).
using Groups = std::vector<std::string>;

/// Every match of the ECMAScript `pattern` in `text`, in order.
std::vector<Groups> FindAll(const std::string& text, const std::string& pattern);

/// The first match of `pattern` in `text`; empty when there is none.
Groups Find(const std::string& text, const std::string& pattern);

/// The match of `pattern` against the whole of `text`; empty when it does not match.
Groups MatchWhole(const std::string& text, const std::string& pattern);

/// Whether `pattern` matches somewhere in `text`.
inline bool Contains(const std::string& text, const std::string& pattern) { return !Find(text, pattern).empty(); }

/// Whether `pattern` matches the whole of `text`.
inline bool Matches(const std::string& text, const std::string& pattern) {
  return !MatchWhole(text, pattern).empty();
}

}  // namespace textmatch
