// Exit statuses of the whole program, the table of service refusal messages, and the value that
// carries a status up to the entry.
#pragma once

#include <map>
#include <string>

namespace exitcode {

/// Every exit status the program uses; calling scripts rely on these numbers.
enum Status : int {
  kSuccess = 0,             ///< job done, help or version shown
  kFailure = 1,             ///< bad address, missing option, missing input, unexpected fault
  kUsageOrDailyQuota = 2,   ///< malformed command line, or "overload daily" refusal
  kUploadOverload = 3,      ///< "upload overload" refusal
  kUserExpired = 4,         ///< "user expired" refusal
  kSignatureFailed = 5,     ///< the file signature could not be made
  kInputUnreadable = 6,     ///< the input could not be opened or digested, or it changed while it was sent
  kUploadFailed = 7,        ///< the upload failed, or the cached lookup could not read the input
  kTaskQueryFailed = 16,    ///< a status query failed, or the key package request failed or timed out
  kDownloadFailed = 20,     ///< the task did not finish in time, or its download, digest check or output failed
};

/// The refusal messages that end the run, each with its exit status (exact texts).
const std::map<std::string, int>& MessageCode();

/// A step's word on the run: go on, or end it with `status`. Only the entry ends the process:
/// the status travels up to it.
struct Stop {
  bool now = false;       ///< the run ends here
  int status = kSuccess;  ///< with this exit status
};
/// The run ends with `status`.
constexpr Stop StopWith(int status) { return Stop{true, status}; }

}  // namespace exitcode
