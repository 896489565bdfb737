// The output file: resolved by the kernel, downloaded into a temporary file in its real
// directory that takes the output's place only once its digest matches, so an existing output
// is never damaged and nothing is left behind.
#pragma once

#include <string>
#include <string_view>

#include "hashq/hashq.h"

namespace outfile {

/// Where the bytes go until the digest is known.
enum class Kind {
  kUnnamed,   ///< an unnamed file (O_TMPFILE) in the output's directory, linked in once verified
  kNamed,     ///< a named temporary file in the output's directory, renamed over it once verified
  kElsewhere, ///< a temporary file in TMPDIR (or /tmp), copied into the existing output in place once verified
  kDirect,    ///< the output itself (a character device or FIFO): the body of a 200 reply as it comes
};

/// A file being written; it takes the output's place only through Commit.
struct File {
  std::string output;        ///< the output path as given, for lines
  Kind kind = Kind::kUnnamed;  ///< where the bytes go
  int fd = -1;               ///< the temporary file, or the direct output once opened
  int target = -1;           ///< O_PATH on the existing output: written in place (kElsewhere), opened (kDirect)
  int dirfd = -1;            ///< O_PATH on the output's real directory (kUnnamed, kNamed)
  std::string name;          ///< the output's name in `dirfd`
  int tempdir = -1;          ///< O_PATH on the directory of the named temporary file
  std::string temp;          ///< the named temporary file in `tempdir`; empty when there is none to remove
  bool direct = false;       ///< the temporary file is written around the page cache (O_DIRECT)
  long long written = 0;     ///< bytes written to the temporary file or direct output so far
  hashq::Stream stream;      ///< the writes, gathered, and their digest
  bool mismatch = false;     ///< set by Commit when the bytes arrived whole but their digest differs

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  ///< closes and removes the named temporary file; never commits
};

/// Checks, before any request, that `output` can be written, trying what the file system
/// accepts without touching an existing file and leaving nothing behind; false with `err`
/// saying why (a directory, a block device, a socket, a trailing slash on what is no directory,
/// a parent that is a file, a link the kernel will not follow, a directory that takes no file,
/// a name the file system refuses, ...).
bool CheckOutput(const std::string& output, std::string* err);

/// Resolves the output, creates its missing directories and the temporary file; false with
/// `err` (logged). A catchable fatal signal while a named temporary file exists removes it.
bool Open(const std::string& output, File* f, std::string* err);
/// Appends `data`: gathered into writes of 1 MiB, digested on a worker thread; false with
/// `err`, not logged, so that the caller can report a failed transfer first.
bool Write(File* f, std::string_view data, std::string* err);
/// Writes what is left, checks the digest against `md5` and only then puts the file in place of
/// the output; false with `err` (logged) and the output untouched otherwise (a device or FIFO
/// got the bytes as they came).
bool Commit(File* f, const std::string& md5, std::string* err);

/// Removes the named temporary file of the moment, if any; async-signal-safe (the fault guard).
void RemovePendingTemp();

/// Empties the file being written so that the download starts over from its first byte: the
/// temporary file truncated, the digest restarted. False with `err` (not logged) when the bytes
/// already went to a device or FIFO, which cannot take them back.
bool Restart(File* f, std::string* err);

}  // namespace outfile
