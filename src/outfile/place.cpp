#include "outfile/place.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "clientlog/log.h"
#include "outfile/pending.h"
#include "outfile/resolve.h"
#include "utils/utils.h"

namespace outfile::place {

namespace {

using resolve::ProcPath;
using utils::ErrnoText;

constexpr int kNameTries = 100;
constexpr size_t kCopyBytes = size_t(1) << 20;

// ".kelvane-" and six random letters or digits: a fixed length whatever the output's name, so
// that it fits in the directory whenever that name does.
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

// Creates a new named file in `dirfd`; its name in `name`, the descriptor or -1 with errno.
int CreateNamed(int dirfd, std::string* name) {
  for (int i = 0; i < kNameTries; ++i) {
    *name = TempName();
    int fd = ::openat(dirfd, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Registers the named temporary file `name` of `dirfd` as `f`'s, for removal.
void HoldTemp(File* f, int dirfd, const std::string& name) {
  f->tempdir = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  f->temp = name;
  pending::Set(f->tempdir, name);
}

// The temporary file is in place under the output's name: nothing of ours is left to remove.
void ForgetTemp(File* f) {
  pending::SignalBlock block;
  f->temp.clear();
  pending::Clear();
}

// Gives the temporary file the permission bits of the file it replaces (0644 less the
// file-creation mask for a new one) and, when run as root, its owner and group too.
bool TakeOverModeAndOwner(File* f, std::string* err) {
  struct stat st;
  mode_t mode;
  if (::fstatat(f->dirfd, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // A root-run CI job must not hand a user's file over to root; chown before chmod, as
    // chown clears the set-user-ID bits.
    if (::geteuid() == 0 && ::fchown(f->fd, st.st_uid, st.st_gid) != 0)
      return WriteFailed("chown " + f->output + ": " + ErrnoText(errno), err);
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0644 & ~mask;
  }
  if (::fchmod(f->fd, mode) != 0) return WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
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
  if (!TakeOverModeAndOwner(f, err)) return false;
  pending::SignalBlock block;
  int e = LinkUnnamed(f->fd, f->dirfd, f->name);
  if (e == 0) return true;
  if (e != EEXIST) return WriteFailed("link " + f->output + ": " + ErrnoText(e), err);
  std::string name;
  for (int i = 0; i < kNameTries; ++i) {
    name = TempName();
    e = LinkUnnamed(f->fd, f->dirfd, name);
    if (e != EEXIST) break;
  }
  if (e != 0) return WriteFailed("link " + f->output + ": " + ErrnoText(e), err);
  HoldTemp(f, f->dirfd, name);
  if (::renameat(f->dirfd, name.c_str(), f->dirfd, f->name.c_str()) != 0)
    return WriteFailed("rename " + f->output + ": " + ErrnoText(errno), err);
  f->temp.clear();
  pending::Clear();
  return true;
}

bool PlaceNamed(File* f, std::string* err) {
  if (!TakeOverModeAndOwner(f, err)) return false;
  int rc = ::close(f->fd);
  f->fd = -1;
  if (rc != 0) return WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  if (::renameat(f->tempdir, f->temp.c_str(), f->dirfd, f->name.c_str()) != 0)
    return WriteFailed("rename " + f->output + ": " + ErrnoText(errno), err);
  ForgetTemp(f);
  return true;
}

// Reads `size` bytes of `fd` from its start into its digest.
bool DigestOf(int fd, off_t size, char* buf, std::string* hex, std::string* err) {
  utils::Md5Stream md5;
  if (!utils::Md5Begin(&md5, err)) return false;
  for (off_t at = 0; at < size;) {
    ssize_t n = ::pread(fd, buf, size_t(std::min<off_t>(size - at, off_t(kCopyBytes))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? ErrnoText(errno) : "it is shorter than written";
      utils::Md5Free(&md5);
      return false;
    }
    if (!utils::Md5Update(&md5, std::string_view(buf, size_t(n)), err)) {
      utils::Md5Free(&md5);
      return false;
    }
    at += n;
  }
  return utils::Md5End(&md5, hex, err);
}

// Copies `size` bytes of `from` over the start of `to`; false with errno set.
bool CopyBytes(int from, int to, off_t size, char* buf) {
  for (off_t at = 0; at < size;) {
    ssize_t n = ::pread(from, buf, size_t(std::min<off_t>(size - at, off_t(kCopyBytes))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(to, buf + done, size_t(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    at += n;
  }
  return true;
}

// Copies the verified file over the existing output in place: its directory takes no new file,
// but the file itself may be written. The space is reserved first, so a full disk fails before
// the first byte changes; signals wait until the copy is whole; the copy is read back and
// checked. Only a SIGKILL, a power loss or a failure of the disk itself can tear it.
bool CopyInPlace(File* f, const std::string& md5, std::string* err) {
  pending::SignalBlock block;
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return WriteFailed("read " + f->output + ": " + ErrnoText(errno), err);
  // Read and write, to read the copy back; a file that may only be written is copied unchecked.
  int out = ::open(ProcPath(f->target).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool readable = out >= 0;
  if (!readable) out = ::open(ProcPath(f->target).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (out < 0) return WriteFailed("open " + f->output + ": " + ErrnoText(errno), err);
  int rc = st.st_size > 0 ? ::posix_fallocate(out, 0, st.st_size) : 0;
  if (rc != 0) {
    ::close(out);
    return WriteFailed("write " + f->output + ": " + ErrnoText(rc) + " (the output is left as it was)", err);
  }
  std::unique_ptr<char[]> buf(new char[kCopyBytes]);
  std::string why, got;
  if (!CopyBytes(f->fd, out, st.st_size, buf.get()) || ::ftruncate(out, st.st_size) != 0 || ::fsync(out) != 0) {
    why = ErrnoText(errno);
  } else if (readable && !DigestOf(out, st.st_size, buf.get(), &got, &why)) {
    why = "reading it back: " + why;
  } else if (readable && got != md5) {
    why = "it does not read back as written";
  }
  if (::close(out) != 0 && why.empty()) why = ErrnoText(errno);
  if (!why.empty()) return WriteFailed("write " + f->output + ": " + why + " (the output was overwritten in part)", err);
  return true;
}

}  // namespace

int MakeTemp(int dirfd, File* f) {
  pending::SignalBlock block;
  f->fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f->fd >= 0) {
    f->kind = Kind::kUnnamed;
    return 0;
  }
  std::string name;
  f->fd = CreateNamed(dirfd, &name);
  if (f->fd < 0) return errno;
  f->kind = Kind::kNamed;
  HoldTemp(f, dirfd, name);
  return 0;
}

int ProbeTemp(int dirfd) {
  pending::SignalBlock block;
  int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string name;
  if (fd < 0) fd = CreateNamed(dirfd, &name);
  if (fd < 0) return errno;
  ::close(fd);
  if (!name.empty()) ::unlinkat(dirfd, name.c_str(), 0);
  return 0;
}

int OpenElsewhere(std::string* path) {
  const char* tmp = std::getenv("TMPDIR");
  *path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return ::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

bool WriteFailed(const std::string& what, std::string* err) {
  *err = what;
  clientlog::Error("Write file failed", *err);
  return false;
}

}  // namespace outfile::place
