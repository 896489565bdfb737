// Inside the outfile module: temporary files, and putting a verified one in the output's place.
#pragma once

#include <sys/stat.h>

#include <string>

#include "outfile/outfile.h"

namespace outfile::place {

/// What the check before the requests found at an output's name.
struct Found {
  std::string output;  ///< the output path as given
  bool exists = false;  ///< a file was there
  unsigned long long dev = 0, ino = 0;  ///< which one
};
/// Remembers what the first check of the output in this run found, for its Open.
void Remember(const Found& seen);
/// What the check found at `output`; false when no check of that output was made.
bool Recall(const std::string& output, Found* seen);

/// The file capability, which the kernel drops from a file on a write to it.
inline constexpr const char* kCapabilityAttr = "security.capability";
/// `mode` less what the kernel drops on a write to a file: set-user-ID, and set-group-ID where
/// the group may execute it (without that, the bit grants nothing).
mode_t Unprivileged(mode_t mode);
/// ".kelvane-" and six random letters or digits: a fresh name for a temporary or trial entry.
std::string TempName();
/// Opens a temporary file in the output's directory `dirfd` for `f`: unnamed where the file
/// system has them, else named and registered for removal in the same signal-free step; 0 or
/// the errno. `fresh`: made as a new output is (0644, the mask and a default ACL applied by the
/// kernel), else private (0600) until it takes on the mode of the file it replaces.
int MakeTemp(int dirfd, File* f, bool fresh);
/// Whether a temporary file can be made in `dirfd`, trying it and leaving none; 0 or the errno.
int ProbeTemp(int dirfd);
/// Opens TMPDIR (else /tmp), named in `path`: where the download waits when the output's own
/// directory takes no file, or the output is a device, FIFO or pipe; none with errno set.
utils::Fd OpenElsewhere(std::string* path);
/// That place as lines name it: "TMPDIR DIR", or "/tmp".
std::string ElsewhereText();
/// Opens `f`'s temporary file there, private to this user and with no name anyone could open:
/// unnamed (O_TMPFILE), else made in a 0700 directory of its own and unlinked with it at once;
/// refused where the file system does not keep those permissions. Empty, or why not.
std::string MakeTempElsewhere(File* f);
/// Whether MakeTempElsewhere would succeed, tried and leaving nothing; empty, or why not.
std::string ProbeElsewhere();
/// True when the object open on `fd` (an O_PATH descriptor) may be written, by the kernel's
/// rules for opening it; errno set otherwise.
bool Writable(int fd);
/// Puts the verified temporary file in the output's place. The permission bits, group, extended
/// attributes and ACL (and, run as root, the owner) of the file it replaces are carried over
/// only while the name still holds the file the check found, less what the kernel drops on a
/// write (set-user-ID, set-group-ID with group execute, `security.capability`); a new output
/// keeps the mode the kernel gave it; any other file there is replaced as a new output (0644
/// less the mask, the running user's), or refused where the kernel's
/// protection of sticky directories would refuse it. An output in a directory that takes no file
/// is copied into in place and read back against `md5`. False with `err` (logged).
bool Place(File* f, const std::string& md5, std::string* err);
/// Copies the verified temporary file of `f` into the device, FIFO or pipe (kDirect), signals
/// held back meanwhile, digesting what it reads: the last piece goes out only once that digest
/// equals `md5` too. False with `err` (logged).
bool CopyToDirect(File* f, const std::string& md5, std::string* err);
/// Copies the verified temporary file of `f` over the existing output in place (kElsewhere),
/// reads it back and checks it against `md5`; false with `err` (logged), saying whether the
/// output was left as it was or overwritten in part.
bool CopyInPlace(File* f, const std::string& md5, std::string* err);
/// True when the kernel's fs.protected_regular or fs.protected_fifos would refuse this user an
/// O_CREAT open of the existing `file` in the directory `dir`, as a shell redirect makes: a
/// sticky directory writable by all (by its group too at level 2), and a file owned neither by
/// this user nor by the directory's owner.
bool Protected(const struct stat& dir, const struct stat& file);
/// Logs "Write file failed" with `what`, puts it in `err` and returns false.
bool WriteFailed(const std::string& what, std::string* err);

}  // namespace outfile::place
