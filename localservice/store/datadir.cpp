// The data directory taken at start: made private, checked writable, locked against a second
// service; released at the end, removed when temporary or made by a start that then failed.
#include "store/datadir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace ls {
namespace {

// The file whose lock marks the directory as taken; it holds the holder's PID for the message.
constexpr const char* kLockName = "lock";

std::string Cause(const std::string& what, int err) { return what + ": " + ErrnoText(err); }

// The PID written in a lock file, or "unknown" when it holds none.
std::string HolderOf(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return pid;
}

// Makes `sub` under the directory when missing and checks that entries can be made in it.
bool WritableFolder(const std::string& dir, const char* sub, std::string* err) {
  const std::string folder = dir + "/" + sub;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = Cause("cannot make " + folder, errno);
    return false;
  }
  std::string probe = folder + "/.probe-XXXXXX";
  if (mkdtemp(probe.data()) == nullptr) {
    *err = Cause("cannot make an entry in " + folder, errno);
    return false;
  }
  rmdir(probe.c_str());
  return true;
}

// The steps of TakeDataDir after the directory exists; false leaves `dir` for the caller to undo.
bool Prepare(DataDir* dir, std::string* err, bool* contended) {
  const std::string& path = dir->path;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + " is not a directory";
    return false;
  }
  // Records hold account keys: nobody else on the host reads them.
  if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    *err = Cause("cannot make " + path + " private (mode 0700)", errno);
    return false;
  }
  // The lock is held on the directory itself: removing or replacing a file in it cannot let a
  // second service in.
  dir->dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir->dir_fd < 0) {
    *err = Cause("cannot open " + path, errno);
    return false;
  }
  const std::string lock = path + "/" + kLockName;
  dir->lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (dir->lock_fd < 0) {
    *err = Cause("data directory " + path + " is not writable: cannot open " + lock, errno);
    return false;
  }
  if (flock(dir->dir_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    *contended = e == EWOULDBLOCK;
    *err = *contended ? "data directory " + path + " is in use by process " + HolderOf(dir->lock_fd) +
                            " (another kelvane-localservice)"
                      : Cause("cannot lock " + lock, e);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(dir->lock_fd, 0) != 0 || pwrite(dir->lock_fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    *err = Cause("data directory " + path + " is not writable: cannot write " + lock, errno);
    return false;
  }
  // The lock is the directory's: the file, which only names the holder, need not stay open (and
  // a descriptor open for writing would keep the file system from being remounted read-only).
  close(dir->lock_fd);
  dir->lock_fd = -1;
  return WritableFolder(path, "tasks", err) && WritableFolder(path, "keys", err);
}

}  // namespace

std::string StorageProblem(const std::string& path) {
  // Below this, an upload would fail part way: the directory counts as full.
  constexpr unsigned long long kMinFree = 64 << 10;
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) == 0 && static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < kMinFree) {
    return path + ": " + ErrnoText(ENOSPC);
  }
  std::string err;
  return WritableFolder(path, "tasks", &err) ? "" : err;
}

std::string ErrnoText(int err) {
  const char* name = strerrorname_np(err);
  return std::string(name ? name : "error " + std::to_string(err)) + " (" + strerror(err) + ")";
}

bool TakeDataDir(const std::string& path, DataDir* dir, std::string* err) {
  *dir = DataDir{};
  if (path.empty()) {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "kelvane-localservice-XXXXXX").string();
    if (ec || mkdtemp(tmpl.data()) == nullptr) {
      *err = Cause("cannot make a temporary directory in " + fs::temp_directory_path(ec).string(), errno);
      return false;
    }
    dir->path = tmpl;
    dir->temporary = dir->made = true;
  } else {
    dir->path = path;
    struct stat st{};
    dir->made = lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      *err = path + " is not a directory";
      return false;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      *err = Cause("cannot make " + path, ec.value());
      return false;
    }
  }
  bool contended = false;
  if (Prepare(dir, err, &contended)) return true;
  if (dir->lock_fd >= 0) close(dir->lock_fd);
  if (dir->dir_fd >= 0) close(dir->dir_fd);
  dir->lock_fd = dir->dir_fd = -1;
  // A failed start takes away what it made, and nothing else.
  if (dir->made && !contended) {
    std::error_code ec;
    fs::remove_all(dir->path, ec);
  }
  return false;
}

void ReleaseDataDir(DataDir& dir) {
  if (dir.lock_fd >= 0) close(dir.lock_fd);
  if (dir.dir_fd >= 0) close(dir.dir_fd);
  dir.lock_fd = dir.dir_fd = -1;
  if (dir.temporary && !dir.path.empty()) {
    std::error_code ec;
    fs::remove_all(dir.path, ec);
    dir.path.clear();
  }
}

void AbandonDataDir(DataDir& dir) {
  if (dir.made) dir.temporary = true;  // nothing but what TakeDataDir made is in it yet
  ReleaseDataDir(dir);
}

}  // namespace ls
