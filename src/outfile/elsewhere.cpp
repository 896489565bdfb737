// The temporary file in TMPDIR (else /tmp) of an output that is copied, not placed: private to
// this user and without a name anyone could open, or refused where the file system cannot make it so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "outfile/pending.h"
#include "outfile/place.h"
#include "utils/utils.h"

namespace outfile::place {

namespace {

using utils::ErrnoText;

constexpr int kNameTries = 100;

// The name of the file inside its private directory, which holds nothing else.
constexpr const char* kInside = "download";

// Empty when the directory open on `fd` is this user's and its permission bits read back as
// 0700; else what it shows instead: a file system without permissions (exFAT, FAT, many FUSE
// mounts) shows its mount's fixed bits and owner.
std::string NotPrivate(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoText(errno);
  // A set-group-ID bit inherited from TMPDIR lets no one in.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700) return "";
  char shown[96];
  std::snprintf(shown, sizeof shown, "a directory made there with 0700 shows %04o, owner %u",
                unsigned(st.st_mode & 07777), unsigned(st.st_uid));
  return std::string(shown) + ": its file system keeps no permissions, so the file would be open to other users";
}

// Makes the file in a directory of its own (0700) in `tmp` and removes both names at once, so
// that between the two only this user could reach it. The descriptor, or -1 with `why`.
int MakeInPrivateDir(int tmp, std::string* why) {
  std::string dir;
  int e = EEXIST;
  for (int i = 0; i < kNameTries && e == EEXIST; ++i) {
    dir = TempName();
    e = ::mkdirat(tmp, dir.c_str(), 0700) == 0 ? 0 : errno;
  }
  if (e != 0) {
    *why = ErrnoText(e);
    return -1;
  }
  utils::Fd d(::openat(tmp, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int fd = -1;
  if (!d.Valid()) {
    *why = ErrnoText(errno);
  } else if (std::string no = NotPrivate(d.Get()); !no.empty()) {
    *why = no;
  } else {
    fd = ::openat(d.Get(), kInside, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) *why = ErrnoText(errno);
    if (fd >= 0) ::unlinkat(d.Get(), kInside, 0);
  }
  d.Reset();
  ::unlinkat(tmp, dir.c_str(), AT_REMOVEDIR);
  return fd;
}

// The nameless temporary file in TMPDIR (else /tmp): unnamed where the file system has such
// files, else made privately and unlinked. The descriptor, or -1 with `why`.
int MakeNameless(std::string* why) {
  std::string path;
  utils::Fd tmp = OpenElsewhere(&path);
  if (!tmp.Valid()) {
    *why = ErrnoText(errno);
    return -1;
  }
  // Nothing named is left behind by a signal between the steps.
  pending::SignalBlock block;
  int fd = ::openat(tmp.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  return MakeInPrivateDir(tmp.Get(), why);
}

// TMPDIR when it is set and not empty, else null: /tmp is meant.
const char* GivenTmpdir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : nullptr;
}

}  // namespace

utils::Fd OpenElsewhere(std::string* path) {
  const char* tmp = GivenTmpdir();
  *path = tmp != nullptr ? tmp : "/tmp";
  return utils::Fd(::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string ElsewhereText() {
  const char* tmp = GivenTmpdir();
  return tmp != nullptr ? "TMPDIR " + std::string(tmp) : std::string("/tmp");
}

std::string MakeTempElsewhere(File* f) {
  std::string why;
  f->fd.Reset(MakeNameless(&why));
  if (!f->fd.Valid()) return why;
  f->where = ElsewhereText();
  return "";
}

std::string ProbeElsewhere() {
  std::string why;
  utils::Fd fd(MakeNameless(&why));
  return fd.Valid() ? "" : why;
}

}  // namespace outfile::place
