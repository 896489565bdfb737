// The output path resolved by the kernel: its real directory and name, the directories still to
// make, a link's target found, all held as descriptors.
#include "outfile/resolve.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

#include "utils/utils.h"

namespace outfile::resolve {

namespace {

constexpr int kTries = 3;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The text of `path` before its last element (no trailing slashes; "." or "/" when that is
// all) and the element itself. The text is cut, never cleaned: the kernel gives ".." and
// links their meaning.
void Split(const std::string& path, std::string* parent, std::string* last) {
  size_t end = path.find_last_not_of('/');
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) {
    *parent = ".";
    *last = path.substr(0, end + 1);
    return;
  }
  *last = path.substr(slash + 1, end - slash);
  size_t pend = path.find_last_not_of('/', slash);
  *parent = pend == std::string::npos ? "/" : path.substr(0, pend + 1);
}

// Opens the directory `dir`, an absolute path the kernel gave, refusing any link on the way:
// a directory swapped for a link meanwhile fails instead of leading elsewhere.
int OpenDirNoLinks(const std::string& dir) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return int(fd);
  return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);  // kernels before 5.6
}

// The real directory and name of the file open on `p->fd`, from the kernel's own name for it,
// checked to hold that very file under that name.
bool RealPlace(Place* p, std::string* why) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(ProcPath(p->fd.Get()).c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) {
    *why = "its directory cannot be found: " + (n < 0 ? utils::ErrnoText(errno) : std::string("name too long"));
    return false;
  }
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  if (path[0] != '/' || slash == std::string::npos) {
    *why = "its directory cannot be reached from here";
    return false;
  }
  p->dirtext = slash == 0 ? "/" : path.substr(0, slash);
  p->name = path.substr(slash + 1);
  p->dirfd.Reset(OpenDirNoLinks(p->dirtext));
  struct stat file, entry;
  if (!p->dirfd.Valid() || ::fstat(p->fd.Get(), &file) != 0 ||
      ::fstatat(p->dirfd.Get(), p->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(file, entry)) {
    *why = "it was moved or removed while it was being opened";
    return false;
  }
  return true;
}

// The directory and name of the file open on `p->fd` when the path's last element is that very
// file (no link): the directory is opened through the path as given, never looked up again by an
// absolute path, so a directory path longer than PATH_MAX or an ancestor that cannot be searched
// above the working directory works as it does for a shell. False when the last element is a link.
bool HeldPlace(const std::string& output, Place* p) {
  std::string parent, last;
  Split(output, &parent, &last);
  if (last.empty() || last == "." || last == "..") return false;
  utils::Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return false;
  struct stat file, entry;
  if (::fstat(p->fd.Get(), &file) != 0 || ::fstatat(dir.Get(), last.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(file, entry)) {
    return false;
  }
  p->dirfd = std::move(dir);
  p->dirtext = parent;
  p->name = last;
  return true;
}

// Finds the deepest existing directory on the way to `parent`, listing the missing ones below it.
bool ExistingDir(const std::string& parent, Place* p, std::string* why) {
  std::string dir = parent;
  for (;;) {
    p->dirfd.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (p->dirfd.Valid()) {
      p->dirtext = dir;
      return true;
    }
    int e = errno;
    if (e != ENOENT || dir == "." || dir == "/") {
      *why = e == ENOTDIR ? "a parent of it is not a directory" : utils::ErrnoText(e);
      return false;
    }
    std::string up, last;
    Split(dir, &up, &last);
    p->missing.insert(p->missing.begin(), last);
    dir = up;
  }
}

// One attempt of Resolve; false with an empty `why` when the file system changed under it.
bool ResolveOnce(const std::string& output, Place* p, std::string* why) {
  p->fd.Reset(::open(output.c_str(), O_PATH | O_CLOEXEC));
  if (p->fd.Valid()) {
    struct stat st;
    if (::fstat(p->fd.Get(), &st) != 0) return *why = utils::ErrnoText(errno), false;
    if (S_ISDIR(st.st_mode)) return *why = "it is a directory", false;
    if (S_ISBLK(st.st_mode)) return *why = "it is a block device", false;
    if (S_ISSOCK(st.st_mode)) return *why = "it is a socket", false;
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      p->what = What::kDirect;
      return true;
    }
    if (!S_ISREG(st.st_mode)) return *why = "it is not a file, character device or FIFO", false;
    p->what = What::kRegular;
    return HeldPlace(output, p) || RealPlace(p, why);
  }
  int e = errno;
  if (output.back() == '/' && (e == ENOENT || e == ENOTDIR)) {
    // "name/" asks for a directory; say so unless a parent is the trouble.
    std::string parent, last;
    Split(output, &parent, &last);
    utils::Fd there(::open(Join(parent, last).c_str(), O_PATH | O_CLOEXEC));
    int e2 = errno;
    if (there.Valid() || e2 == ENOENT) return *why = "it ends with a slash but is no directory", false;
    e = e2;
  }
  if (e != ENOENT) {
    *why = e == ENOTDIR ? "a parent of it is not a directory" : utils::ErrnoText(e);
    return false;
  }
  // Nothing there yet, a directory missing on the way, or a link to nothing.
  std::string parent;
  Split(output, &parent, &p->name);
  if (p->name == "." || p->name == "..") return *why = "it is a directory", false;
  if (!ExistingDir(parent, p, why)) return false;
  if (!p->missing.empty()) {
    p->what = What::kNew;
    return true;
  }
  struct stat st;
  if (::fstatat(p->dirfd.Get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      p->what = What::kLink;
      return true;
    }
    return false;  // it appeared meanwhile
  }
  if (errno != ENOENT) return *why = utils::ErrnoText(errno), false;
  p->what = What::kNew;
  return true;
}

}  // namespace

std::string ProcPath(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

std::string Join(const std::string& path, const std::string& name) {
  if (path == ".") return name;
  return path.back() == '/' ? path + name : path + "/" + name;
}

bool Resolve(const std::string& output, Place* p, std::string* why) {
  if (output.empty()) {
    *why = utils::ErrnoText(ENOENT);
    return false;
  }
  for (int i = 0; i < kTries; ++i) {
    why->clear();
    p->fd.Reset();
    p->dirfd.Reset();
    p->missing.clear();
    if (ResolveOnce(output, p, why)) return true;
    if (!why->empty()) return false;
  }
  *why = "it keeps changing while it is being opened";
  return false;
}

bool MakeMissing(Place* p, std::string* why) {
  for (const std::string& name : p->missing) {
    int rc = ::mkdirat(p->dirfd.Get(), name.c_str(), 0755);
    if (rc != 0 && errno != EEXIST) {
      *why = "mkdir " + Join(p->dirtext, name) + ": " + utils::ErrnoText(errno);
      return false;
    }
    bool made = rc == 0;
    utils::Fd next(::openat(p->dirfd.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.Valid()) {
      *why = "mkdir " + Join(p->dirtext, name) + ": " + utils::ErrnoText(errno);
      return false;
    }
    if (made) p->made.push_back(Made{std::move(p->dirfd), name});
    p->dirfd = std::move(next);
    p->dirtext = Join(p->dirtext, name);
  }
  p->missing.clear();
  return true;
}

bool FindLinkTarget(Place* p, std::string* why) {
  // The target's place is learnt through /proc: without it, make nothing that could not be
  // found again to be removed.
  char buf[8];
  if (::readlink(ProcPath(p->dirfd.Get()).c_str(), buf, sizeof buf) < 0) {
    *why = "its link's target cannot be found: " + utils::ErrnoText(errno);
    return false;
  }
  // O_NONBLOCK: a FIFO put there meanwhile must not hold the run.
  int fd = ::openat(p->dirfd.Get(), p->name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    *why = e == ENOENT ? "it is a link into a directory that does not exist"
                       : "its link's target cannot be created: " + utils::ErrnoText(e);
    return false;
  }
  p->fd.Reset(fd);
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && RealPlace(p, why);
  // Empty and regular: the file the kernel just made for this call (one made by someone else
  // in the same instant could only be an empty one too). Anything else appeared meanwhile and
  // is left alone.
  if (ok && (!S_ISREG(st.st_mode) || st.st_size != 0)) {
    *why = "its link's target appeared while it was being opened";
    return false;
  }
  if (ok) ::unlinkat(p->dirfd.Get(), p->name.c_str(), 0);
  p->fd.Reset();
  if (ok) p->what = What::kNew;
  return ok;
}

}  // namespace outfile::resolve
