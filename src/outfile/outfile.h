// The output file: written to a temporary file beside it, which takes the output's name only
// once its digest matches, so an existing output is never damaged and nothing is left behind.
#pragma once

#include <string>
#include <string_view>

#include "utils/utils.h"

namespace outfile {

/// A file being written; it replaces `output` only through Commit.
struct File {
  std::string output;      ///< the path the file will have once committed
  std::string temp;        ///< the temporary file beside it; empty when there is none to remove
  int fd = -1;             ///< open on `temp` until Commit closes it
  utils::Md5Stream digest; ///< over every byte written
  bool digest_ok = false;  ///< false once the digest failed; `digest_err` says why
  std::string digest_err;  ///< why the digest failed

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  ///< closes and removes the temporary file; never commits
};

/// Creates the output's directory and a temporary file beside `output`; false with `err` (logged).
/// An interrupt (SIGINT, SIGTERM, SIGHUP) while the file is open removes it before the run ends.
bool Open(const std::string& output, File* f, std::string* err);
/// Appends `data` to the file and its digest; false with `err`, not logged, so that the caller
/// can report a failed transfer first.
bool Write(File* f, std::string_view data, std::string* err);
/// Closes the file, checks its digest against `md5` and renames it over the output; false with
/// `err` (logged) and the output untouched otherwise.
bool Commit(File* f, const std::string& md5, std::string* err);

}  // namespace outfile
