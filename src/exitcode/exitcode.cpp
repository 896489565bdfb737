// The status table: each exit status with its cause and the refusal messages that call for it,
// and the screening of a refusal message against it.
#include "exitcode/exitcode.h"

namespace exitcode {

const std::vector<StatusEntry>& StatusTable() {
  // The causes are worded as the README's and the manual page's EXIT STATUS give them, which
  // the document tests hold against this table; a refusal's message is quoted in its cause.
  static const std::vector<StatusEntry> table = {
      {0,
       "done: the file (or key archive) was downloaded, verified and stored; or `-h`, `-help`, "
       "`-V`",
       {}, {}},
      {1,
       "bad service address (\"address format error\"); `-akey`, `-o`, `-skey` or `-i` missing; "
       "input file does not exist; the output path cannot be used (an existing directory, a path "
       "ending in a slash that names no directory, a block device or a socket, a link the kernel "
       "does not follow, a place where no file can be made, a name the file system refuses, an "
       "append-only or immutable file, a device, FIFO or pipe whose `TMPDIR` cannot hold its "
       "temporary file), found before any request; an unexpected fault (a crash or an abort)",
       {}, {}},
      {2,
       "malformed command line; or the service refused with a daily quota message (\"overload "
       "daily\")",
       {}, {"overload daily"}},
      {3,
       "the service refused: \"upload overload\"",
       {}, {"upload overload"}},
      {4,
       "the service refused: \"user expired\"",
       {}, {"user expired"}},
      {5,
       "the file signature could not be made",
       {}, {}},
      {6,
       "the input is not a regular file (a pipe, FIFO, device or socket, after following "
       "symlinks), found before any request; or the input file could not be opened or read for "
       "its digest (a directory with `-nocache`); or it changed while it was sent",
       {}, {}},
      {7,
       "both upload attempts failed; or the whole form was sent but no usable reply came (the "
       "service may have created a task); or a redirect of the upload failed (a loop, a refused "
       "address); or the cached lookup could not read the input file (a directory, for one)",
       {}, {}},
      {8,
       "refused: \"user status error\"",
       {"user status error"}, {}},
      {9,
       "refused: \"user group error\"",
       {"user group error"}, {}},
      {10,
       "refused: \"check sign error\"",
       {"check sign error"}, {}},
      {11,
       "refused: \"parse package failed\"",
       {"parse package failed"}, {}},
      {12,
       "refused: \"open file error\"",
       {"open file error"}, {}},
      {13,
       "refused: \"create job failed\"",
       {"create job failed"}, {}},
      {14,
       "refused: \"upload file failed\"",
       {"upload file failed"}, {}},
      {15,
       "refused: \"file is missing\"",
       {"file is missing"}, {}},
      {16,
       "a task status query failed; or the key package request failed or did not become ready in "
       "time",
       {}, {}},
      {17,
       "refused: \"certificate error\"",
       {"certificate error"}, {}},
      {18,
       "refused: \"has protected\"",
       {"has protected"}, {}},
      {20,
       "the protected file could not be downloaded or failed its digest check, or the task was "
       "still running at the time limit (also for `-g`); a cached task's result could not be "
       "written here (creating, writing or placing the output: no upload follows, as a new task "
       "would meet the same output); the key archive could not be downloaded or failed its check "
       "(`-type wbaes`)",
       {}, {}},
  };
  return table;
}

const std::map<std::string, int>& MessageCode() {
  static const std::map<std::string, int> codes = [] {
    std::map<std::string, int> m;
    for (const StatusEntry& e : StatusTable())
      for (const std::string& message : e.messages) m[message] = e.status;
    return m;
  }();
  return codes;
}

int ScreenMessage(const std::string& message) {
  if (message.empty() || message == "success") return -1;
  auto it = MessageCode().find(message);
  if (it != MessageCode().end()) return it->second;
  for (const StatusEntry& e : StatusTable())
    for (const std::string& part : e.substrings)
      if (message.find(part) != std::string::npos) return e.status;
  return -1;
}

Stop permissionCheck(const std::string& message) {
  int status = ScreenMessage(message);
  if (status < 0) return {};
  return StopWith(status);
}

}  // namespace exitcode
