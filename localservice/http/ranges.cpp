// The Range header of a request, read as "bytes=" and a comma-separated list of "first-last".
#include "http/ranges.h"

#include <charconv>

namespace ls {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bound: digits only, -1 when empty; false when it is neither.
bool Bound(std::string_view s, int64_t* out) {
  if (s.empty()) {
    *out = -1;
    return true;
  }
  if (s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::from_chars(s.data(), s.data() + s.size(), *out);
  return true;
}

}  // namespace

std::vector<ByteRange> ParseRanges(std::string_view value) {
  value = Trim(value);
  if (value.substr(0, 6) != "bytes=") return {};
  value.remove_prefix(6);
  std::vector<ByteRange> out;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = Trim(value.substr(0, comma));
    const std::size_t dash = item.find('-');
    int64_t a = 0, b = 0;
    if (dash == std::string_view::npos || !Bound(item.substr(0, dash), &a) || !Bound(item.substr(dash + 1), &b) ||
        (a < 0 && b < 0) || (a >= 0 && b >= 0 && a > b)) {
      return {};
    }
    out.push_back({a, b});
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace ls
