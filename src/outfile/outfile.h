// The output file: resolved by the kernel, downloaded into a temporary file (in its real
// directory, else in TMPDIR) that takes the output's place, or is copied into a device, FIFO or
// pipe, only once its digest matches, so an output never gets unverified bytes, an existing one
// is never damaged and nothing is left behind.
#pragma once

#include <string>
#include <string_view>

#include "hashq/hashq.h"
#include "utils/fd.h"

namespace outfile {

/// Where the bytes go until the digest is known.
enum class Kind {
  kUnnamed,   ///< an unnamed file (O_TMPFILE) in the output's directory, linked in once verified
  kNamed,     ///< a named temporary file in the output's directory, renamed over it once verified
  kElsewhere, ///< a temporary file in TMPDIR (or /tmp), copied into the existing output in place once verified
  kDirect,    ///< a temporary file in TMPDIR (or /tmp), copied into the character device, FIFO or pipe once verified
};

/// A file being written; it takes the output's place only through Commit.
struct File {
  std::string output;        ///< the output path as given, for lines
  Kind kind = Kind::kUnnamed;  ///< where the bytes go
  utils::Fd fd;              ///< the temporary file
  utils::Fd out;             ///< the direct output while the verified bytes are copied into it (kDirect)
  utils::Fd target;          ///< O_PATH on the existing output: written in place (kElsewhere), opened (kDirect)
  utils::Fd dirfd;           ///< O_PATH on the output's real directory (kUnnamed, kNamed)
  std::string name;          ///< the output's name in `dirfd`
  utils::Fd tempdir;         ///< O_PATH on the directory of the named temporary file
  std::string temp;          ///< the named temporary file in `tempdir`; empty when there is none to remove
  std::string where;         ///< where the temporary file is when not beside the output ("TMPDIR DIR"), for lines
  bool fresh = false;        ///< the temporary file was made as a new output is (its mode the kernel's)
  bool direct = false;       ///< the temporary file is written around the page cache (O_DIRECT)
  long long written = 0;     ///< bytes written to the temporary file or direct output so far
  hashq::Stream stream;      ///< the writes, gathered, and their digest
  bool mismatch = false;     ///< set by Commit when the bytes arrived whole but their digest differs
  bool checked = false;      ///< the check before the requests found a file at the output's name:
  unsigned long long checked_dev = 0;  ///< its device
  unsigned long long checked_ino = 0;  ///< and inode; only that file's owner, mode and attributes carry over

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  ///< removes the named temporary file (its descriptors close with it); never commits
};

/// Checks, before any request, that `output` can be written, trying what the file system
/// accepts without touching an existing file and leaving nothing behind; false with `err`
/// saying why (a directory, a block device, a socket, a trailing slash on what is no directory,
/// a parent that is a file, a link the kernel will not follow, a directory that takes no file,
/// a name the file system refuses, another user's file or FIFO in a sticky directory that the
/// kernel's fs.protected_regular or fs.protected_fifos protects, an append-only or immutable
/// file, a device, FIFO or pipe whose TMPDIR cannot hold its private temporary file, ...). Nothing is made or removed
/// at the output's own name. The file found there is remembered for Open.
bool CheckOutput(const std::string& output, std::string* err);

/// Resolves the output, creates its missing directories and the temporary file; false with
/// `err` (logged). A catchable fatal signal while a named temporary file exists removes it.
bool Open(const std::string& output, File* f, std::string* err);
/// Appends `data`: gathered into writes of 1 MiB, digested on a worker thread; false with
/// `err`, not logged, so that the caller can report a failed transfer first.
bool Write(File* f, std::string_view data, std::string* err);
/// Writes what is left, checks the digest against `md5` and only then puts the file in place of
/// the output (or copies it into a device, FIFO or pipe, free of signals and digested again);
/// false with `err` (logged) and the output untouched otherwise (a copy that no longer matches
/// keeps its last piece back).
bool Commit(File* f, const std::string& md5, std::string* err);
/// For a run that ends without its file: a reader already waiting on a FIFO at `output` gets the
/// end of the file, as with a shell redirect; without a reader, and for anything else, nothing
/// happens.
void EndWithoutFile(const std::string& output);

/// True when the open descriptor `fd` is the very file that `output` names (standard output
/// given as the output, say): nothing but the file's bytes may then be written to `fd`.
bool IsOutput(int fd, const std::string& output);

/// Removes the named temporary file of the moment, if any; async-signal-safe (the fault guard).
void RemovePendingTemp();

/// Empties the file being written so that the download starts over from its first byte: the
/// temporary file truncated, the digest restarted. False with `err` (not logged).
bool Restart(File* f, std::string* err);

}  // namespace outfile
