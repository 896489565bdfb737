// The output file: downloaded into a temporary file that takes the output's name only once its
// digest matches, so an existing output is never damaged and nothing is left behind.
#pragma once

#include <string>
#include <string_view>

#include "utils/utils.h"

namespace outfile {

/// Where the bytes go until the digest is known.
enum class Kind {
  kUnnamed,  ///< an unnamed file (O_TMPFILE) in the output's directory, linked in once verified
  kNamed,    ///< a named temporary file in the output's directory, renamed over it once verified
  kElsewhere,///< a temporary file in TMPDIR (or /tmp), copied into the existing output once verified
  kDirect,   ///< the output itself (a character device or FIFO): streamed, no temporary file
};

/// A file being written; it becomes `target` only through Commit.
struct File {
  std::string output;      ///< the output path as given
  std::string target;      ///< `output` with the symlinks of its last element followed: what is replaced
  std::string temp;        ///< the named temporary file; empty when there is none to remove
  int fd = -1;             ///< open on the temporary file (or the output itself) until Commit
  Kind kind = Kind::kUnnamed;  ///< where the bytes go
  utils::Md5Stream digest; ///< over every byte written
  bool digest_ok = false;  ///< false once the digest failed; `digest_err` says why
  std::string digest_err;  ///< why the digest failed

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  ///< closes and removes the temporary file; never commits
};

/// `path` with the symlinks of its last element followed (a dangling link gives its target).
std::string FollowLinks(const std::string& path);
/// Checks, before any request, that `output` can be written: not a directory, no parent that is
/// a file, a name the system accepts; false with `err` saying why.
bool CheckOutput(const std::string& output, std::string* err);

/// Creates the output's directory and the temporary file; false with `err` (logged). A catchable
/// fatal signal while a named temporary file exists removes it before the run ends.
bool Open(const std::string& output, File* f, std::string* err);
/// Appends `data` to the file and its digest; false with `err`, not logged, so that the caller
/// can report a failed transfer first.
bool Write(File* f, std::string_view data, std::string* err);
/// Checks the digest against `md5` and only then puts the file in place of the output; false
/// with `err` (logged) and the output untouched otherwise (a device or FIFO was written as it came).
bool Commit(File* f, const std::string& md5, std::string* err);

/// Removes the named temporary file of the moment, if any; async-signal-safe (the fault guard).
void RemovePendingTemp();

}  // namespace outfile
