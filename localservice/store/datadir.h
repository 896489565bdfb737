// The data directory as the service owns it: made private, checked writable, and held by one
// process at a time through a lock on the directory itself, so that two services never share (and
// delete) each other's tasks, whatever is removed inside it.
#pragma once

#include <string>

namespace ls {

/// A data directory taken for one run.
struct DataDir {
  std::string path;        ///< the directory
  bool temporary = false;  ///< made fresh for this run; removed at exit
  bool made = false;       ///< did not exist before this run (temporary ones included)
  int lock_fd = -1;        ///< the lock file (with the holder's PID) while it is written
  int dir_fd = -1;         ///< the directory itself, held open and locked while the service runs
};

/// Takes `path` (made when missing, with its parents), or a fresh temporary directory when `path`
/// is empty: mode 0700, a tasks/ and keys/ folder, writable, and locked against a second service.
/// False with `err` set to one line naming the cause (and, for a taken lock, the holder's PID);
/// what this call made is removed again then.
bool TakeDataDir(const std::string& path, DataDir* dir, std::string* err);

/// Releases the lock and removes a temporary directory; safe to call more than once.
void ReleaseDataDir(DataDir& dir);

/// Releases a directory taken for a start that then failed: removed when this run made it.
void AbandonDataDir(DataDir& dir);

/// Why a file cannot be stored in the data directory `path` now ("" when it can): no space
/// left, or no entry can be made in its tasks/ folder.
std::string StorageProblem(const std::string& path);

/// "ENOSPC (No space left on device)" for `err`: the name an administrator searches for, and the text.
std::string ErrnoText(int err);

}  // namespace ls
