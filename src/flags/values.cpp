// The value forms the option parser accepts: integers (signs, base prefixes, "_" between digits)
// and the true and false words of a switch.
#include <limits>
#include <string_view>

#include "flags/flags.h"
#include "utils/utils.h"

namespace flags {

namespace {

using utils::LowerAscii;

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// The unsigned part of an integer: base from the prefix, digits checked one by one. An overflow
// is reported as soon as it happens, before any later character is looked at.
NumErr ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return NumErr::kSyntax;
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = uint64_t(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = uint64_t(LowerAscii(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) {
      *out = max;
      return NumErr::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      *out = max;
      return NumErr::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoresOK(whole)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

}  // namespace

bool ParseInteger(const std::string& text, int64_t* out, std::string* err) {
  if (text.empty()) {
    *err = "parse error";
    return false;
  }
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumErr e = ParseUnsigned(s, &un);
  if (e == NumErr::kSyntax) {
    *err = "parse error";
    return false;
  }
  const uint64_t cutoff = uint64_t(1) << 63;
  if (e == NumErr::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    *err = "value out of range";
    return false;
  }
  // Negating in unsigned arithmetic keeps -2^63 exact.
  *out = neg ? int64_t(~un + 1) : int64_t(un);
  return true;
}

bool ParseSwitch(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (text == t) return *out = true, true;
  for (const char* f : kFalse)
    if (text == f) return *out = false, true;
  return false;
}

}  // namespace flags
