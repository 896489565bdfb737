// Temporary files beside the output (unnamed, else named and registered for removal), and the
// verified one put in the output's place: linked or renamed over it, with what the old output
// had carried over, within the kernel's protection of sticky directories.
#include "outfile/place.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "clientlog/log.h"
#include "outfile/pending.h"
#include "outfile/resolve.h"
#include "utils/utils.h"

namespace outfile::place {

namespace {

using resolve::ProcPath;
using utils::ErrnoText;

constexpr int kNameTries = 100;

// Creates a new named file in `dirfd`; its name in `name`, the descriptor or -1 with errno.
int CreateNamed(int dirfd, std::string* name, mode_t mode) {
  for (int i = 0; i < kNameTries; ++i) {
    *name = TempName();
    int fd = ::openat(dirfd, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Registers the named temporary file `name` of `dirfd` as `f`'s, for removal.
void HoldTemp(File* f, int dirfd, const std::string& name) {
  f->tempdir.Reset(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  f->temp = name;
  pending::Set(f->tempdir.Get(), name);
}

// The temporary file is in place under the output's name: nothing of ours is left to remove.
void ForgetTemp(File* f) {
  pending::SignalBlock block;
  f->temp.clear();
  pending::Clear();
}

// The file-creation mask, read without changing it (umask(2) would change it for every thread
// meanwhile); the usual 022 where /proc cannot tell.
mode_t Umask() {
  FILE* in = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (in == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr)
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  std::fclose(in);
  return mode_t(mask & 0777);
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The extended attributes of the file open on `from` (O_PATH), the ACL among them, copied to
// `to`; one that may not be set here (another's security label, say) is left out, and so is a
// file capability, which the kernel drops on a write. An access ACL that `to` took from its
// directory's default ACL goes when `from` has none: the file keeps what it had.
void CopyAttributes(int from, int to) {
  std::string path = ProcPath(from);
  if (::getxattr(path.c_str(), kAccessAcl, nullptr, 0) < 0 && errno == ENODATA) (void)::fremovexattr(to, kAccessAcl);
  ssize_t n = ::listxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return;
  std::string names(size_t(n), '\0');
  n = ::listxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return;
  names.resize(size_t(n));
  for (size_t at = 0; at < names.size();) {
    std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name == kCapabilityAttr) continue;
    ssize_t len = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (len < 0) continue;
    std::string value(size_t(len), '\0');
    len = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (len >= 0) (void)::fsetxattr(to, name.c_str(), value.data(), size_t(len), 0);
  }
}

// Gives the temporary file what the output it replaces had: the owner (when run as root), the
// group (where this user may give it), the permission bits and the extended attributes; but only
// while the output's name still holds the very file the check found. A file that appeared there
// since, or another one, is treated as an O_CREAT open by this user would treat it: refused where
// the kernel protects a sticky directory from it, else replaced by a new output of this user:
// a temporary file made as a new output keeps the mode the kernel gave it (the mask and a default
// ACL applied), as a shell redirect's new file would; one made private gets 0644 less the mask.
bool TakeOverModeAndOwner(File* f, std::string* err) {
  struct stat st, target, dir;
  mode_t mode = 0644 & ~Umask();
  bool present = ::fstatat(f->dirfd.Get(), f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
  bool checked = present && f->checked && st.st_dev == f->checked_dev && st.st_ino == f->checked_ino &&
                 f->target.Valid() && ::fstat(f->target.Get(), &target) == 0 && target.st_dev == st.st_dev &&
                 target.st_ino == st.st_ino;
  if (checked && S_ISREG(st.st_mode)) {
    // A root-run CI job must not hand a user's file over to root; chown before chmod, as
    // chown clears the set-user-ID bits.
    if (::geteuid() == 0 && ::fchown(f->fd.Get(), st.st_uid, st.st_gid) != 0)
      return WriteFailed("chown " + f->output + ": " + ErrnoText(errno), err);
    // The group, where this user is in it; elsewhere the new file keeps the user's own.
    if (::geteuid() != 0 && ::fchown(f->fd.Get(), uid_t(-1), st.st_gid) != 0) errno = 0;
    mode = Unprivileged(st.st_mode);
  } else if (present && ::fstat(f->dirfd.Get(), &dir) == 0 && Protected(dir, st)) {
    return WriteFailed("replace " + f->output + ": " + ErrnoText(EACCES) +
                           " (another user's file appeared there, in a sticky directory)",
                       err);
  } else if (f->fresh) {
    // An fchmod would rewrite the ACL mask the kernel set from the directory's default ACL.
    return true;
  }
  if (::fchmod(f->fd.Get(), mode) != 0) return WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  if (checked && S_ISREG(st.st_mode)) CopyAttributes(f->target.Get(), f->fd.Get());
  return true;
}

// Gives the unnamed file `fd` the name `name` in `dirfd`: through /proc/self/fd, which needs no
// privilege, else by descriptor (which needs CAP_DAC_READ_SEARCH). 0 or the errno.
int LinkUnnamed(int fd, int dirfd, const std::string& name) {
  if (::linkat(AT_FDCWD, ProcPath(fd).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int e = errno;
  if (e == EEXIST) return e;
  if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return e;
}

// Links the verified unnamed file straight to the output's name when nothing is there; else to
// a temporary name that is then renamed over the old output. Signals wait meanwhile, so only a
// SIGKILL between the link and the rename can leave the file under its temporary name.
bool PlaceUnnamed(File* f, std::string* err) {
  // The writing descriptor is closed, and its result looked at, before the file gets a name: a
  // write error that shows only then (NFS, quotas) must keep the old output. A descriptor for
  // reading keeps the unnamed file to link.
  utils::Fd keep(::open(ProcPath(f->fd.Get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!keep.Valid()) {
    if (::fsync(f->fd.Get()) != 0) return WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  } else {
    int rc = f->fd.Close();
    f->fd = std::move(keep);
    if (rc != 0) return WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  }
  if (!TakeOverModeAndOwner(f, err)) return false;
  pending::SignalBlock block;
  int e = LinkUnnamed(f->fd.Get(), f->dirfd.Get(), f->name);
  if (e == 0) return true;
  if (e != EEXIST) return WriteFailed("link " + f->output + ": " + ErrnoText(e), err);
  std::string name;
  for (int i = 0; i < kNameTries; ++i) {
    name = TempName();
    e = LinkUnnamed(f->fd.Get(), f->dirfd.Get(), name);
    if (e != EEXIST) break;
  }
  if (e != 0) return WriteFailed("link " + f->output + ": " + ErrnoText(e), err);
  HoldTemp(f, f->dirfd.Get(), name);
  if (::renameat(f->dirfd.Get(), name.c_str(), f->dirfd.Get(), f->name.c_str()) != 0)
    return WriteFailed("rename " + f->output + ": " + ErrnoText(errno), err);
  f->temp.clear();
  pending::Clear();
  return true;
}

bool PlaceNamed(File* f, std::string* err) {
  if (!TakeOverModeAndOwner(f, err)) return false;
  int rc = f->fd.Close();
  if (rc != 0) return WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  if (::renameat(f->tempdir.Get(), f->temp.c_str(), f->dirfd.Get(), f->name.c_str()) != 0)
    return WriteFailed("rename " + f->output + ": " + ErrnoText(errno), err);
  ForgetTemp(f);
  return true;
}

}  // namespace

// A fixed length whatever the output's name, so that it fits in the directory whenever that
// name does.
std::string TempName() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    std::string fallback = utils::RandomStr(6);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(fallback[i]);
  }
  std::string name = ".kelvane-";
  for (unsigned char b : bytes) name += alphabet[b % 62];
  return name;
}

// Downloaded bytes never run with privileges that were granted to other code; a root run, whose
// own writes the kernel would leave alone, drops them too.
mode_t Unprivileged(mode_t mode) {
  mode &= 07777 & ~mode_t(S_ISUID);
  if ((mode & S_IXGRP) != 0) mode &= ~mode_t(S_ISGID);
  return mode;
}

int MakeTemp(int dirfd, File* f, bool fresh) {
  pending::SignalBlock block;
  const mode_t mode = fresh ? 0644 : 0600;
  f->fresh = fresh;
  f->fd.Reset(::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (f->fd.Valid()) {
    f->kind = Kind::kUnnamed;
    return 0;
  }
  std::string name;
  f->fd.Reset(CreateNamed(dirfd, &name, mode));
  if (!f->fd.Valid()) return errno;
  f->kind = Kind::kNamed;
  HoldTemp(f, dirfd, name);
  return 0;
}

int ProbeTemp(int dirfd) {
  pending::SignalBlock block;
  utils::Fd fd(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  std::string name;
  if (!fd.Valid()) fd.Reset(CreateNamed(dirfd, &name, 0600));
  if (!fd.Valid()) return errno;
  fd.Reset();
  if (!name.empty()) ::unlinkat(dirfd, name.c_str(), 0);
  return 0;
}

bool Writable(int fd) { return ::faccessat(AT_FDCWD, ProcPath(fd).c_str(), W_OK, AT_EACCESS) == 0; }

bool Place(File* f, const std::string& md5, std::string* err) {
  switch (f->kind) {
    case Kind::kUnnamed:
      return PlaceUnnamed(f, err);
    case Kind::kNamed:
      return PlaceNamed(f, err);
    case Kind::kElsewhere:
      return CopyInPlace(f, md5, err);
    case Kind::kDirect:
      break;
  }
  return true;
}

// The level of the kernel's protection of files of type `mode` in sticky directories.
int ProtectionLevel(mode_t mode) {
  const char* path = S_ISREG(mode) ? "/proc/sys/fs/protected_regular" : S_ISFIFO(mode) ? "/proc/sys/fs/protected_fifos" : nullptr;
  if (path == nullptr) return 0;
  FILE* in = std::fopen(path, "re");
  int level = 0;
  if (in == nullptr) return 0;
  if (std::fscanf(in, "%d", &level) != 1) level = 0;
  std::fclose(in);
  return level;
}

bool Protected(const struct stat& dir, const struct stat& file) {
  if (!(dir.st_mode & S_ISVTX) || file.st_uid == dir.st_uid || file.st_uid == ::geteuid()) return false;
  int level = ProtectionLevel(file.st_mode);
  if (level <= 0) return false;
  if ((dir.st_mode & S_IWOTH) || (level >= 2 && (dir.st_mode & S_IWGRP))) {
    errno = EACCES;
    return true;
  }
  return false;
}

bool WriteFailed(const std::string& what, std::string* err) {
  *err = what;
  clientlog::Error("Write file failed", *err);
  return false;
}

}  // namespace outfile::place
