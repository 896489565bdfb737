// Test-only: a byte pattern for file and body contents, shared by the unit and end-to-end tests.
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
