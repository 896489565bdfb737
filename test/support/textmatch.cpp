// Test-only: the regular expressions of textmatch.h.
#include "textmatch.h"

#include <regex>

namespace textmatch {

namespace {

// Copies each submatch into its own string, since an smatch holds only iterators into the searched
// text.
Groups ToGroups(const std::smatch& m) {
  Groups g;
  for (const auto& sub : m) g.push_back(sub.str());
  return g;
}

}  // namespace

std::vector<Groups> FindAll(const std::string& text, const std::string& pattern) {
  std::vector<Groups> all;
  std::regex re(pattern);
  // Each search resumes where the last match ended, so matches never overlap: "aa" in "aaa" is
  // found once.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) all.push_back(ToGroups(*it));
  return all;
}

Groups Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // Even a zero-length match yields one element, so an empty result means only no match.
  return std::regex_search(text, m, std::regex(pattern)) ? ToGroups(m) : Groups{};
}

Groups MatchWhole(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_match(text, m, std::regex(pattern)) ? ToGroups(m) : Groups{};
}

}  // namespace textmatch
