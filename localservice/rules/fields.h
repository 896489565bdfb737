// Checks on the text fields of requests: the required ones present, timestamps and configuration
// IDs written as numbers are.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace ls {

/// Whether `s` is a non-negative decimal number as a Unix timestamp is written: digits, no sign,
/// no leading zero.
bool IsCanonicalUnsigned(std::string_view s);

/// As IsCanonicalUnsigned, with an optional "-" in front of a number other than 0.
bool IsCanonicalInteger(std::string_view s);

/// The first of `names` missing from `fields`, or empty when all are there.
std::string MissingField(const std::map<std::string, std::string>& fields, std::initializer_list<const char*> names);

}  // namespace ls
