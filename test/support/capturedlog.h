// Test-only: the client's log lines captured in a temporary file for the unit tests to read.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "clientlog/log.h"

namespace testutil {

/// Sends the log to a temporary file while alive; standard error again afterwards.
struct CapturedLog {
  FILE* file = tmpfile();  ///< null when no temporary file could be made

  CapturedLog() {
    if (file) clientlog::SetOutputFd(fileno(file));
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {  ///< restores the log to standard error
    clientlog::SetOutputFd(2);
    if (file) fclose(file);
  }
  /// Everything logged so far (since the last Clear).
  std::string Text() {
    std::string out;
    rewind(file);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    return out;
  }
  /// Forgets what was logged so far.
  void Clear() {
    if (ftruncate(fileno(file), 0) == 0) lseek(fileno(file), 0, SEEK_SET);
  }
};

}  // namespace testutil
