// The request target taken apart: the path kept as sent, the query split and percent-decoded.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ls {

/// The target's path and query, split at the first "?"; neither is decoded.
struct Target {
  std::string path;
  std::string query;
};

/// Splits `target` at its first "?".
Target SplitTarget(std::string_view target);

/// The `name=value` pairs of `query` separated by "&", each percent-decoded with "+" as a space;
/// a pair without "=" has an empty value, empty pairs are skipped.
std::multimap<std::string, std::string> DecodeQuery(std::string_view query);

/// `text` with "%XX" escapes decoded (and "+" made a space when `plus_is_space`); a "%" not
/// followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace ls
