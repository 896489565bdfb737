// Test-only: what the tests of the streamed form share: file contents, an unnamed temporary
// file, and a stream read to its end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "form/form.h"
#include "pattern.h"

namespace form::streamtest {

/// `n` bytes of a fixed pattern that repeats no short run (test/support/pattern.h).
using testutil::Pattern;

/// An unnamed temporary file holding `content`, closed when the fixture goes.
struct TempFile {
  int fd = -1;
  explicit TempFile(const std::string& content) {
    char path[] = "/tmp/kelvane-stream-XXXXXX";
    fd = mkstemp(path);
    if (fd < 0) return;
    unlink(path);
    if (write(fd, content.data(), content.size()) != ssize_t(content.size())) ADD_FAILURE() << "write failed";
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
  }
};

/// Reads the rest of the stream in reads of `chunk` bytes; false with `err` when a read failed.
inline bool ReadAll(Stream& s, size_t chunk, std::string* out, std::string* err) {
  std::vector<char> buf(chunk);
  for (;;) {
    size_t n = 0;
    if (!Read(s, buf.data(), chunk, &n, err)) return false;
    if (n == 0) return true;
    if (n < chunk && s.pos != Length(s)) {
      *err = "a short read before the end";
      return false;
    }
    out->append(buf.data(), n);
  }
}

}  // namespace form::streamtest
