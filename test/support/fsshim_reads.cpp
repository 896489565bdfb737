// The test-only preload library's reads and file status (see fsshim.cpp for the settings): a
// file rewritten or changed just before a read, a signal raised in the middle of a copy, and
// directories that show no permissions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0 || done.exchange(true)) return;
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

// A directory shows 0777 where KELVANE_SHIM_NO_PERMISSIONS is set.
static int Modeless(int rc, struct stat* st) {
  if (rc == 0 && st != nullptr && S_ISDIR(st->st_mode) && std::getenv("KELVANE_SHIM_NO_PERMISSIONS") != nullptr)
    st->st_mode |= 0777;
  return rc;
}

int fstat(int fd, struct stat* st) { return Modeless(Next<int (*)(int, struct stat*)>("fstat")(fd, st), st); }

int fstat64(int fd, struct stat64* st) {
  int rc = Next<int (*)(int, struct stat64*)>("fstat64")(fd, st);
  if (rc == 0 && S_ISDIR(st->st_mode) && std::getenv("KELVANE_SHIM_NO_PERMISSIONS") != nullptr) st->st_mode |= 0777;
  return rc;
}

}  // extern "C"
