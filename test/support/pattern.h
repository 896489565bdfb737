// Test-only: the file and body contents the unit tests of the transport and the form share.
#pragma once

#include <cstddef>
#include <string>

namespace testutil {

/// `n` bytes of a fixed pattern that repeats no short run.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace testutil
