// Exit statuses of the whole program: their table with the cause of each and the refusal
// messages that call for it, the screening of refusal messages, and the value that carries a
// status up to the entry.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace exitcode {

/// The exit statuses the program's own steps name; calling scripts rely on these numbers.
/// The statuses of refusals alone (8 to 15, 17, 18) are named only in the status table.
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

/// One exit status: why the run ends with it, and the service's refusals that call for it.
struct StatusEntry {
  int status;                           ///< the number
  std::string cause;                    ///< the cause as the README and the manual page word it
  std::vector<std::string> messages;    ///< refusal messages that call for it, matched exactly
  std::vector<std::string> substrings;  ///< refusal messages that call for it when they hold one
};
/// Every exit status, in ascending order.
const std::vector<StatusEntry>& StatusTable();

/// The refusal messages that end the run, each with its exit status (exact texts).
const std::map<std::string, int>& MessageCode();

/// The exit status a refusal message calls for, or -1 when it ends nothing: an exact message
/// first, then the first status (in ascending order) with a substring the message holds.
int ScreenMessage(const std::string& message);

/// A step's word on the run: go on, or end it with `status`. Only the entry ends the process:
/// the status travels up to it.
struct Stop {
  bool now = false;       ///< the run ends here
  int status = kSuccess;  ///< with this exit status
};
/// The run ends with `status`.
constexpr Stop StopWith(int status) { return Stop{true, status}; }

/// The end of the run when `message` is a known refusal; otherwise the run goes on.
Stop permissionCheck(const std::string& message);

}  // namespace exitcode
