// The verified file copied over an existing output in place, for an output whose directory
// takes no new file: under a lock, with the space reserved first, free of signals, read back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "outfile/pending.h"
#include "outfile/place.h"
#include "outfile/resolve.h"
#include "utils/fd.h"
#include "utils/utils.h"

namespace outfile::place {

namespace {

using resolve::ProcPath;
using utils::ErrnoText;

constexpr size_t kCopyBytes = size_t(1) << 20;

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

// Reserves the first `size` bytes of `fd` before a byte of it changes: with fallocate(2) itself,
// since the C library's emulation for a file system without it writes into the file, past its
// end until the disk is full. Where the file system cannot reserve, the free space is compared
// instead (a disk that fills meanwhile can still cut the copy). 0 or the errno.
int Reserve(int fd, off_t size) {
  if (size <= 0) return 0;
  if (::fallocate(fd, 0, 0, size) == 0) return 0;
  int e = errno;
  if (e != EOPNOTSUPP && e != ENOSYS) return e;
  struct stat st;
  struct statvfs vfs;
  if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0) return errno;
  unsigned long long held = (unsigned long long)st.st_blocks * 512;
  unsigned long long need = (unsigned long long)size > held ? (unsigned long long)size - held : 0;
  return (unsigned long long)vfs.f_bavail * vfs.f_frsize < need ? ENOSPC : 0;
}

// Drops from the output what the kernel drops on a write by this user, set-ID bits and a file
// capability, where a root run's writes kept them. 0 or the errno.
int DropPrivileges(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  (void)::fremovexattr(fd, kCapabilityAttr);  // none, mostly: the kernel dropped it with the first write
  mode_t mode = Unprivileged(st.st_mode);
  return mode == (st.st_mode & 07777) || ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace

// Copies the verified file over the existing output in place: its directory takes no new file,
// but the file itself may be written. Two runs doing so take turns (a lock on the output); the
// space is reserved first, so a full disk fails before the first byte changes; every signal,
// the crash signals another process sends included, waits until the copy is whole; the copy is
// read back and checked. Only a SIGKILL, a power loss or a failure of the disk itself can tear it.
bool CopyInPlace(File* f, const std::string& md5, std::string* err) {
  struct stat st;
  if (::fstat(f->fd.Get(), &st) != 0) return WriteFailed("read " + f->output + ": " + ErrnoText(errno), err);
  // Read and write, to read the copy back; a file that may only be written is copied unchecked.
  utils::Fd held(::open(ProcPath(f->target.Get()).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  bool readable = held.Valid();
  if (!readable) held.Reset(::open(ProcPath(f->target.Get()).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!held.Valid()) return WriteFailed("open " + f->output + ": " + ErrnoText(errno), err);
  const int out = held.Get();
  while (::flock(out, LOCK_EX) != 0 && errno == EINTR) {
  }
  pending::SignalBlock block;
  pending::CrashHold hold;
  int rc = Reserve(out, st.st_size);
  if (rc != 0) {
    return WriteFailed("write " + f->output + ": " + ErrnoText(rc) + " (the output is left as it was)", err);
  }
  std::unique_ptr<char[]> buf(new char[kCopyBytes]);
  std::string why, got;
  int e = 0;
  if (!CopyBytes(f->fd.Get(), out, st.st_size, buf.get()) || ::ftruncate(out, st.st_size) != 0) {
    e = errno;
  } else if ((e = DropPrivileges(out)) == 0 && ::fsync(out) != 0) {
    e = errno;
  }
  if (e != 0) {
    why = ErrnoText(e);
  } else if (readable && !DigestOf(out, st.st_size, buf.get(), &got, &why)) {
    why = "reading it back: " + why;
  } else if (readable && got != md5) {
    why = "it does not read back as written";
  }
  if (held.Close() != 0 && why.empty()) why = ErrnoText(errno);
  if (!why.empty()) return WriteFailed("write " + f->output + ": " + why + " (the output was overwritten in part)", err);
  return true;
}

}  // namespace outfile::place
