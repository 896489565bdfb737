// Test-only preload library (LD_PRELOAD) that makes the program meet the file system a test needs:
//   KELVANE_SHIM_NO_TMPFILE=1         open and openat with O_TMPFILE fail with EOPNOTSUPP, as on a
//                                     file system without unnamed files, so the named temporary
//                                     file path runs on any file system
//   KELVANE_SHIM_RAISE=function:N     the first call of `function` (fallocate) raises signal N
//                                     before doing its work
//   KELVANE_SHIM_FALLOCATE=unsupported  fallocate fails with EOPNOTSUPP, as on a file system
//                                     (FUSE, say) that cannot reserve space
//   KELVANE_SHIM_REFUSED_CHARS=...    creating a file or directory whose name holds one of these
//                                     characters fails with ENOENT, as exfat-fuse answers for
//                                     names exFAT does not allow
//   KELVANE_SHIM_DIRECT=refused       setting O_DIRECT with fcntl fails with EINVAL, as on a file
//                                     system without direct I/O
//   KELVANE_SHIM_DIRECT=fail-after:N  writes with O_DIRECT on fail with EINVAL after the first N,
//                                     as for a device that wants a larger alignment
//   KELVANE_SHIM_REWRITE=NAME         the first read of the file named NAME (read or pread) at an
//                                     offset past 0 and before its end first writes the file's
//                                     first byte again, in place, with another value: the same
//                                     size, new times (a look past the end is no read of content)
//   KELVANE_SHIM_WRITES=PATH          each write to a regular file is logged to PATH, a line
//                                     "direct SIZE" or "cached SIZE"
//   KELVANE_SHIM_STALE_TIMES=NAME     stat, lstat, fstat and fstatat of the file named NAME report
//                                     its modification and change times as 1600000000 s whatever
//                                     they are, as a file system that reports stale times does
// Built without the sanitizers: it is loaded before their runtime.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

bool NoTmpfile() {
  static const bool on = [] {
    const char* v = std::getenv("KELVANE_SHIM_NO_TMPFILE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

bool RefusedTmpfile(int flags) {
  if (!NoTmpfile() || (flags & O_TMPFILE) != O_TMPFILE) return false;
  errno = EOPNOTSUPP;
  return true;
}

// True, with errno set, when the name `path` ends in holds a character the file system refuses.
bool RefusedName(const char* path) {
  const char* chars = std::getenv("KELVANE_SHIM_REFUSED_CHARS");
  if (chars == nullptr || *chars == '\0' || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strpbrk(name, chars) == nullptr) return false;
  errno = ENOENT;
  return true;
}

bool RefusedCreate(const char* path, int flags) { return (flags & O_CREAT) != 0 && RefusedName(path); }

bool NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Raises the signal of KELVANE_SHIM_RAISE when it names `function`, once.
void MaybeRaise(const char* function) {
  static std::atomic<bool> done{false};
  const char* v = std::getenv("KELVANE_SHIM_RAISE");
  if (v == nullptr) return;
  const char* colon = std::strchr(v, ':');
  if (colon == nullptr || size_t(colon - v) != std::strlen(function) || std::strncmp(v, function, size_t(colon - v)) != 0)
    return;
  if (!done.exchange(true)) raise(std::atoi(colon + 1));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdiratFn = int (*)(int, const char*, mode_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FcntlFn = int (*)(int, int, ...);
using FallocateFn = int (*)(int, off_t, off_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using Fallocate64Fn = int (*)(int, off64_t, off64_t);

const char* DirectSetting() { return std::getenv("KELVANE_SHIM_DIRECT"); }

bool DirectRefused() {
  const char* v = DirectSetting();
  return v != nullptr && std::strcmp(v, "refused") == 0;
}

// True, with errno set, when this write on a descriptor with O_DIRECT on must fail.
bool DirectWriteFails() {
  static std::atomic<long> seen{0};
  const char* v = DirectSetting();
  const char* prefix = "fail-after:";
  if (v == nullptr || std::strncmp(v, prefix, std::strlen(prefix)) != 0) return false;
  if (seen.fetch_add(1) < std::atol(v + std::strlen(prefix))) return false;
  errno = EINVAL;
  return true;
}

// Appends "direct SIZE" or "cached SIZE" to KELVANE_SHIM_WRITES for a write to a regular file.
void LogWrite(int fd, bool direct, size_t n) {
  const char* path = std::getenv("KELVANE_SHIM_WRITES");
  struct stat st;
  if (path == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  int log = Next<OpenFn>("open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return;
  char line[64];
  int len = snprintf(line, sizeof line, "%s %zu\n", direct ? "direct" : "cached", n);
  (void)Next<WriteFn>("write")(log, line, size_t(len));
  close(log);
}

// Rewrites the first byte of the file open on `fd` when it is KELVANE_SHIM_REWRITE's and the
// read about to be made starts at `offset` past 0; once.
void MaybeRewrite(int fd, off_t offset) {
  static std::atomic<bool> done{false};
  const char* name = std::getenv("KELVANE_SHIM_REWRITE");
  if (name == nullptr || *name == '\0' || offset <= 0 || done.load()) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0) return;
  struct stat st;
  if (Next<int (*)(int, struct stat*)>("fstat")(fd, &st) != 0 || offset >= st.st_size || done.exchange(true)) return;
  int w = Next<OpenFn>("open")(path, O_WRONLY | O_CLOEXEC, 0);
  if (w < 0) return;
  unsigned char first = 0;
  int r = Next<OpenFn>("open")(path, O_RDONLY | O_CLOEXEC, 0);
  if (r >= 0) {
    (void)Next<PreadFn>("pread")(r, &first, 1, 0);
    close(r);
  }
  first ^= 0xFF;
  if (pwrite(w, &first, 1, 0) != 1) first = 0;  // the test then sees no change
  close(w);
}

// True when the last element of `path` is KELVANE_SHIM_STALE_TIMES's.
bool StaleName(const char* path) {
  const char* name = std::getenv("KELVANE_SHIM_STALE_TIMES");
  if (name == nullptr || *name == '\0' || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// StaleName() of the file open on `fd`.
bool StaleFd(int fd) {
  if (std::getenv("KELVANE_SHIM_STALE_TIMES") == nullptr) return false;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return StaleName(path);
}

// The times a file system with stale times keeps showing.
template <typename St>
int Stale(int r, St* st, bool stale) {
  if (r == 0 && stale) st->st_mtim = st->st_ctim = timespec{1600000000, 0};
  return r;
}

int Fcntl(const char* name, int fd, int cmd, long arg) {
  if (cmd == F_SETFL && (arg & O_DIRECT) != 0 && DirectRefused()) {
    errno = EINVAL;
    return -1;
  }
  return Next<FcntlFn>(name)(fd, cmd, arg);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  if (DirectSetting() == nullptr && std::getenv("KELVANE_SHIM_WRITES") == nullptr) return Next<WriteFn>("write")(fd, buf, n);
  int flags = Next<FcntlFn>("fcntl")(fd, F_GETFL);
  bool direct = flags >= 0 && (flags & O_DIRECT) != 0;
  if (direct && DirectWriteFails()) return -1;
  ssize_t r = Next<WriteFn>("write")(fd, buf, n);
  if (r > 0) LogWrite(fd, direct, size_t(r));
  return r;
}

ssize_t read(int fd, void* buf, size_t n) {
  if (std::getenv("KELVANE_SHIM_REWRITE") != nullptr) MaybeRewrite(fd, lseek(fd, 0, SEEK_CUR));
  return Next<ReadFn>("read")(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  MaybeRewrite(fd, offset);
  return Next<PreadFn>("pread")(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset) {
  MaybeRewrite(fd, offset);
  return Next<PreadFn>("pread64")(fd, buf, n, offset);
}

int fstat(int fd, struct stat* st) noexcept {
  return Stale(Next<int (*)(int, struct stat*)>("fstat")(fd, st), st, StaleFd(fd));
}

int fstat64(int fd, struct stat64* st) noexcept {
  return Stale(Next<int (*)(int, struct stat64*)>("fstat64")(fd, st), st, StaleFd(fd));
}

int stat(const char* path, struct stat* st) noexcept {
  return Stale(Next<int (*)(const char*, struct stat*)>("stat")(path, st), st, StaleName(path));
}

int stat64(const char* path, struct stat64* st) noexcept {
  return Stale(Next<int (*)(const char*, struct stat64*)>("stat64")(path, st), st, StaleName(path));
}

int lstat(const char* path, struct stat* st) noexcept {
  return Stale(Next<int (*)(const char*, struct stat*)>("lstat")(path, st), st, StaleName(path));
}

int lstat64(const char* path, struct stat64* st) noexcept {
  return Stale(Next<int (*)(const char*, struct stat64*)>("lstat64")(path, st), st, StaleName(path));
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  bool stale = *path == '\0' ? StaleFd(dirfd) : StaleName(path);
  return Stale(Next<int (*)(int, const char*, struct stat*, int)>("fstatat")(dirfd, path, st, flags), st, stale);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
  bool stale = *path == '\0' ? StaleFd(dirfd) : StaleName(path);
  return Stale(Next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dirfd, path, st, flags), st, stale);
}

// The argument is an int or a pointer, both passed the same way here.
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return Fcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return Fcntl("fcntl64", fd, cmd, arg);
}


#define KELVANE_SHIM_MODE(flags)            \
  int mode = 0;                             \
  if (NeedsMode(flags)) {                   \
    va_list ap;                             \
    va_start(ap, flags);                    \
    mode = va_arg(ap, int);                 \
    va_end(ap);                             \
  }

int open(const char* path, int flags, ...) {
  KELVANE_SHIM_MODE(flags)
  if (RefusedTmpfile(flags) || RefusedCreate(path, flags)) return -1;
  return Next<OpenFn>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  KELVANE_SHIM_MODE(flags)
  if (RefusedTmpfile(flags) || RefusedCreate(path, flags)) return -1;
  return Next<OpenFn>("open64")(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  KELVANE_SHIM_MODE(flags)
  if (RefusedTmpfile(flags) || RefusedCreate(path, flags)) return -1;
  return Next<OpenatFn>("openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  KELVANE_SHIM_MODE(flags)
  if (RefusedTmpfile(flags) || RefusedCreate(path, flags)) return -1;
  return Next<OpenatFn>("openat64")(dirfd, path, flags, mode);
}

// The checked forms a fortified build calls when the flags are not known at compile time.
int __open_2(const char* path, int flags) {
  if (RefusedTmpfile(flags)) return -1;
  return Next<Open2Fn>("__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (RefusedTmpfile(flags)) return -1;
  return Next<Open2Fn>("__open64_2")(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
  if (RefusedTmpfile(flags)) return -1;
  return Next<Openat2Fn>("__openat_2")(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  if (RefusedTmpfile(flags)) return -1;
  return Next<Openat2Fn>("__openat64_2")(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (RefusedName(path)) return -1;
  return Next<MkdirFn>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (RefusedName(path)) return -1;
  return Next<MkdiratFn>("mkdirat")(dirfd, path, mode);
}

static int Fallocate(const char* name, int fd, int mode, off64_t offset, off64_t len) {
  MaybeRaise("fallocate");
  const char* v = std::getenv("KELVANE_SHIM_FALLOCATE");
  if (v != nullptr && std::strcmp(v, "unsupported") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return Next<int (*)(int, int, off64_t, off64_t)>(name)(fd, mode, offset, len);
}

int fallocate(int fd, int mode, off_t offset, off_t len) { return Fallocate("fallocate", fd, mode, offset, len); }

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  return Fallocate("fallocate64", fd, mode, offset, len);
}

int posix_fallocate(int fd, off_t offset, off_t len) {
  MaybeRaise("posix_fallocate");
  return Next<FallocateFn>("posix_fallocate")(fd, offset, len);
}

int posix_fallocate64(int fd, off64_t offset, off64_t len) {
  MaybeRaise("posix_fallocate");
  return Next<Fallocate64Fn>("posix_fallocate64")(fd, offset, len);
}

}  // extern "C"
