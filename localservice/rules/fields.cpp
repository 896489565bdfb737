// Checks on the text fields of requests: the required ones present, timestamps and configuration
// IDs written as numbers are.
#include "rules/fields.h"

namespace ls {

// A non-negative decimal number as a Unix timestamp is written: digits, no sign, no leading zero.
bool IsCanonicalUnsigned(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsCanonicalInteger(std::string_view s) {
  if (!s.empty() && s.front() == '-') {
    s.remove_prefix(1);
    if (s == "0") return false;
  }
  return IsCanonicalUnsigned(s);
}

std::string MissingField(const std::map<std::string, std::string>& fields,
                         std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!fields.count(name)) return name;
  }
  return "";
}

}  // namespace ls
