// The check of the output made before any request: what the run will need is tried, and what
// the trial makes is removed again at once, with signals held back meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "outfile/outfile.h"
#include "outfile/pending.h"
#include "outfile/place.h"
#include "outfile/resolve.h"
#include "utils/utils.h"

namespace outfile {

namespace {

using utils::ErrnoText;

// Whether the file system takes a new file by the output's name in its directory, trying it
// by creating one that did not exist (O_EXCL: an existing file is never opened) and removing it.
bool TryName(const resolve::Place& p, std::string* why) {
  int fd = ::openat(p.dirfd, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;  // made meanwhile: the run will replace it
    *why = "cannot create " + resolve::Join(p.dirtext, p.name) + ": " + ErrnoText(errno);
    return false;
  }
  ::close(fd);
  ::unlinkat(p.dirfd, p.name.c_str(), 0);
  return true;
}

// An existing file is replaced from a temporary file beside it, or, where its directory takes
// none, written in place after waiting in TMPDIR.
bool CanReplace(const resolve::Place& p, std::string* why) {
  int e = place::ProbeTemp(p.dirfd);
  if (e == 0) return true;
  if (!(e == EACCES || e == EPERM || e == EROFS)) {
    *why = "no file can be made in its directory: " + ErrnoText(e);
    return false;
  }
  if (!place::Writable(p.fd)) {
    *why = "no file can be made in its directory (" + ErrnoText(e) + ") and it cannot be written: " +
           ErrnoText(errno);
    return false;
  }
  std::string tmp;
  int dir = place::OpenElsewhere(&tmp);
  e = dir < 0 ? errno : place::ProbeTemp(dir);
  if (dir >= 0) ::close(dir);
  if (e == 0) return true;
  *why = "no file can be made in its directory, nor in " + tmp + ": " + ErrnoText(e);
  return false;
}

}  // namespace

bool CheckOutput(const std::string& output, std::string* err) {
  resolve::Place p;
  if (!resolve::Resolve(output, &p, err)) return false;
  // What a trial makes is gone again before any signal can end the run.
  pending::SignalBlock block;
  switch (p.what) {
    case resolve::What::kDirect:
      if (place::Writable(p.fd)) return true;
      *err = ErrnoText(errno);
      return false;
    case resolve::What::kRegular:
      return CanReplace(p, err);
    case resolve::What::kLink:
      return resolve::FindLinkTarget(&p, err);
    case resolve::What::kNew: {
      bool ok = resolve::MakeMissing(&p, err) && TryName(p, err);
      resolve::RemoveMade(&p);
      return ok;
    }
  }
  return true;
}

}  // namespace outfile
