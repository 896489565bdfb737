// The test-only preload library's reads and file status (see fsshim.cpp for the settings): a
// file rewritten or changed just before a read, a signal raised in the middle of a copy, stale
// times, and directories that show no permissions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fsshim.h"

namespace {

using fsshim::Next;
using OpenFn = int (*)(const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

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

// A directory shows 0777 where KELVANE_SHIM_NO_PERMISSIONS is set.
template <typename St>
int Modeless(int r, St* st) {
  if (r == 0 && S_ISDIR(st->st_mode) && std::getenv("KELVANE_SHIM_NO_PERMISSIONS") != nullptr) st->st_mode |= 0777;
  return r;
}

// Changes the byte at `offset` of the nameless file open on `fd` when KELVANE_SHIM_CHANGE_DELETED
// is set and `offset` is past 0; once.
void MaybeChangeDeleted(int fd, off_t offset) {
  static std::atomic<bool> done{false};
  if (std::getenv("KELVANE_SHIM_CHANGE_DELETED") == nullptr || offset <= 0 || done.load()) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  const char* tail = " (deleted)";
  if (n <= ssize_t(std::strlen(tail))) return;
  path[n] = '\0';
  if (std::strcmp(path + n - std::strlen(tail), tail) != 0 || done.exchange(true)) return;
  unsigned char byte = 0;
  (void)Next<PreadFn>("pread")(fd, &byte, 1, offset);
  byte ^= 0xFF;
  if (pwrite(fd, &byte, 1, offset) != 1) byte = 0;  // the test then sees no change
}

// Everything a read at `offset` of `fd` may do first.
void BeforeRead(int fd, off_t offset) {
  MaybeRewrite(fd, offset);
  MaybeChangeDeleted(fd, offset);
  if (offset > 0) fsshim::MaybeRaise("pread");
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
  if (std::getenv("KELVANE_SHIM_REWRITE") != nullptr || std::getenv("KELVANE_SHIM_CHANGE_DELETED") != nullptr)
    BeforeRead(fd, lseek(fd, 0, SEEK_CUR));
  return Next<ReadFn>("read")(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  BeforeRead(fd, offset);
  return Next<PreadFn>("pread")(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset) {
  BeforeRead(fd, offset);
  return Next<PreadFn>("pread64")(fd, buf, n, offset);
}

int fstat(int fd, struct stat* st) noexcept {
  return Modeless(Stale(Next<int (*)(int, struct stat*)>("fstat")(fd, st), st, StaleFd(fd)), st);
}

int fstat64(int fd, struct stat64* st) noexcept {
  return Modeless(Stale(Next<int (*)(int, struct stat64*)>("fstat64")(fd, st), st, StaleFd(fd)), st);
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

}  // extern "C"
