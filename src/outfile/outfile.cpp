#include "outfile/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "clientlog/log.h"
#include "outfile/pending.h"

using clientlog::Errorf;
using clientlog::Infof;

namespace outfile {

namespace {

// How many symlinks in a row are followed, as the kernel does (ELOOP after that).
constexpr int kMaxLinks = 40;
// Temporary names have this fixed length whatever the output's name, so that one fits in the
// directory whenever the output's name does.
constexpr const char* kTempPrefix = "/.kelvane-";

// Reports a failed write, rename or close of the file.
bool WriteFailed(const std::string& what, std::string* err) {
  *err = what;
  clientlog::Error("Write file failed", *err);
  return false;
}

// The regular file `target` when there is one, for its mode and owner; false when there is none.
bool ExistingRegular(const std::string& target, struct stat* st) {
  return ::stat(target.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// Gives the temporary file the permission bits of the file it replaces (0644 less the
// file-creation mask for a new one) and, when run as root, its owner and group too.
bool TakeOverModeAndOwner(File* f, std::string* err) {
  struct stat st;
  mode_t mode;
  if (ExistingRegular(f->target, &st)) {
    // A root-run CI job must not hand a user's file over to root; chown before chmod, as
    // chown clears the set-user-ID bits.
    if (::geteuid() == 0 && ::fchown(f->fd, st.st_uid, st.st_gid) != 0)
      return WriteFailed("chown " + f->output + ": " + utils::ErrnoText(errno), err);
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0644 & ~mask;
  }
  if (::fchmod(f->fd, mode) != 0) return WriteFailed("write " + f->output + ": " + utils::ErrnoText(errno), err);
  return true;
}

// Opens a temporary file in `dir`: unnamed where the file system supports it, so that no kill
// can leave it behind; else named and registered for removal in the same signal-free step.
// False with errno set.
bool MakeTemp(const std::string& dir, File* f) {
  pending::SignalBlock block;
  f->fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (f->fd >= 0) {
    f->kind = Kind::kUnnamed;
    return true;
  }
  std::string path = dir + kTempPrefix + "XXXXXX";
  f->fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (f->fd < 0) return false;
  f->kind = Kind::kNamed;
  f->temp = path;
  pending::Set(path);
  return true;
}

// Where a temporary file goes when the output's directory takes none: TMPDIR, else /tmp.
std::string ElsewhereDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Gives the unnamed file `fd` the name `name`: through /proc/self/fd, which needs no privilege,
// else by descriptor (which needs CAP_DAC_READ_SEARCH). 0 or the errno.
int LinkUnnamed(int fd, const std::string& name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int e = errno;
  if (e == EEXIST) return e;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return e;
}

// Puts the verified unnamed file in place of the target: linked straight to its name when
// there is no file yet, else linked to a temporary name (registered for removal) and renamed.
bool PlaceUnnamed(File* f, std::string* err) {
  int e = LinkUnnamed(f->fd, f->target);
  if (e == 0) return true;
  if (e != EEXIST) return WriteFailed("link " + f->output + ": " + utils::ErrnoText(e), err);
  std::string dir = utils::DirName(f->target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + kTempPrefix + utils::RandomStr(6);
    pending::SignalBlock block;
    e = LinkUnnamed(f->fd, name);
    if (e == EEXIST) continue;
    if (e != 0) break;
    f->temp = name;
    pending::Set(name);
    break;
  }
  if (f->temp.empty()) return WriteFailed("link " + f->output + ": " + utils::ErrnoText(e), err);
  if (::rename(f->temp.c_str(), f->target.c_str()) != 0)
    return WriteFailed("rename " + f->output + ": " + utils::ErrnoText(errno), err);
  return true;
}

// Copies the verified file over the existing output in place: its directory takes no new
// file, but the file itself may be written.
bool CopyInPlace(File* f, std::string* err) {
  int out = ::open(f->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return WriteFailed("open " + f->output + ": " + utils::ErrnoText(errno), err);
  char buf[64 * 1024];
  off_t at = 0;
  bool ok = true;
  while (ok) {
    ssize_t n = ::pread(f->fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = utils::WriteAll(out, std::string_view(buf, size_t(n)));
    at += n;
  }
  if (ok) ok = ::ftruncate(out, at) == 0;
  int saved = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return WriteFailed("write " + f->output + ": " + utils::ErrnoText(saved), err);
  return true;
}

}  // namespace

File::~File() {
  if (fd >= 0) ::close(fd);
  if (!temp.empty()) {
    pending::SignalBlock block;
    ::unlink(temp.c_str());
    pending::Clear();
  }
  utils::Md5Free(&digest);
}

std::string FollowLinks(const std::string& path) {
  std::string p = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n <= 0) return p;
    to.resize(size_t(n));
    size_t slash = p.rfind('/');
    p = to[0] == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
  }
  return p;
}

bool CheckOutput(const std::string& output, std::string* err) {
  struct stat st;
  if (::stat(FollowLinks(output).c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return true;
    *err = "it is a directory";
    return false;
  }
  int e = errno;
  if (e == ENOENT) return true;  // missing directories are made when the file is written
  *err = e == ENOTDIR ? "a parent of it is not a directory" : utils::ErrnoText(e);
  return false;
}

bool Open(const std::string& output, File* f, std::string* err) {
  f->output = output;
  f->target = FollowLinks(output);
  struct stat st;
  if (::stat(f->target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or FIFO (/dev/null, a pipe to another program) cannot be replaced by a file:
    // the bytes go to it as they come, and the digest is still checked at the end.
    f->kind = Kind::kDirect;
    f->fd = ::open(f->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (f->fd < 0) return WriteFailed("open " + f->output + ": " + utils::ErrnoText(errno), err);
  } else {
    std::string dir = utils::DirName(f->target);
    if (dir != "." && !utils::MkdirAll(dir, 0755, err)) {
      Errorf("create dir failed.[%s] %s", output, *err);
      return false;
    }
    pending::Watch();
    if (!MakeTemp(dir, f)) {
      int e = errno;
      // A directory that takes no new file may still hold a writable output: verify elsewhere,
      // then write the output in place.
      bool writable = ExistingRegular(f->target, &st) && ::access(f->target.c_str(), W_OK) == 0;
      if (!(e == EACCES || e == EPERM || e == EROFS) || !writable)
        return WriteFailed("create temporary file in " + dir + ": " + utils::ErrnoText(e), err);
      if (!MakeTemp(ElsewhereDir(), f))
        return WriteFailed("create temporary file in " + ElsewhereDir() + ": " + utils::ErrnoText(errno), err);
      f->kind = Kind::kElsewhere;
    }
  }
  f->digest_ok = utils::Md5Begin(&f->digest, &f->digest_err);
  return true;
}

bool Write(File* f, std::string_view data, std::string* err) {
  if (f->digest_ok) f->digest_ok = utils::Md5Update(&f->digest, data, &f->digest_err);
  if (!utils::WriteAll(f->fd, data)) {
    *err = "write " + f->output + ": " + utils::ErrnoText(errno);
    return false;
  }
  return true;
}

bool Commit(File* f, const std::string& md5, std::string* err) {
  if (f->kind == Kind::kNamed || f->kind == Kind::kUnnamed) {
    if (!TakeOverModeAndOwner(f, err)) return false;
  }
  if (f->kind == Kind::kNamed || f->kind == Kind::kDirect) {
    int rc = ::close(f->fd);
    f->fd = -1;
    if (rc != 0) return WriteFailed("write " + f->output + ": " + utils::ErrnoText(errno), err);
  }

  Infof("Download Success, Verifying...");
  std::string got;
  if (!f->digest_ok || !utils::Md5End(&f->digest, &got, &f->digest_err)) {
    *err = f->digest_err;
    clientlog::Error("Verifying md5 checksum failed", *err);
    return false;
  }
  if (got != md5) {
    clientlog::Error("file md5 mismatch");
    *err = "file md5 mismatch";
    return false;
  }

  // Only now is the output touched.
  switch (f->kind) {
    case Kind::kNamed:
      if (::rename(f->temp.c_str(), f->target.c_str()) != 0)
        return WriteFailed("rename " + f->output + ": " + utils::ErrnoText(errno), err);
      break;
    case Kind::kUnnamed:
      if (!PlaceUnnamed(f, err)) return false;
      break;
    case Kind::kElsewhere:
      if (!CopyInPlace(f, err)) return false;
      break;
    case Kind::kDirect:
      break;
  }
  if (f->kind != Kind::kElsewhere && !f->temp.empty()) {
    pending::SignalBlock block;
    f->temp.clear();  // renamed: nothing of ours is left under that name
    pending::Clear();
  }
  Infof("Verifying md5 checksum success");
  return true;
}

}  // namespace outfile
