// The check of the output made before any request: what the run will need is tried with
// entries of unique names, removed again at once with signals held back meanwhile, so that
// nothing anyone else can see or use changes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "outfile/outfile.h"
#include "outfile/pending.h"
#include "outfile/place.h"
#include "outfile/resolve.h"
#include "utils/utils.h"

namespace outfile {

namespace {

using utils::ErrnoText;

// A name for a trial entry that is unique and carries the characters of `name`, so that the file
// system judges them as it would the real name: a short random prefix, then `name` (its start cut
// off, at a character's start, where the whole would be too long). `same_length`: the prefix takes
// the place of the name's start instead, for a file system whose names are shorter than usual.
std::string TrialName(const std::string& name, bool same_length) {
  std::string prefix = place::TempName() + "-";
  size_t from = same_length ? std::min(prefix.size(), name.size()) : 0;
  if (!same_length && name.size() > NAME_MAX - prefix.size()) from = name.size() - (NAME_MAX - prefix.size());
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
  if (same_length) prefix.resize(std::min(prefix.size(), std::max<size_t>(from, 1)));
  return prefix + name.substr(from);
}

// Makes a trial entry for `name` in `dir` with `make` (0 or -1 with errno), its name in `trial`.
template <typename Make>
int MakeTrial(const std::string& name, std::string* trial, Make make) {
  *trial = TrialName(name, false);
  int rc = make(*trial);
  if (rc < 0 && errno == ENAMETOOLONG) {
    *trial = TrialName(name, true);
    rc = make(*trial);
  }
  return rc;
}

// Removes the trial entry `name` of `dirfd` if it is still the one made (`made`): another's
// entry of that name is left alone.
void RemoveTrial(int dirfd, const std::string& name, const struct stat& made, int flags) {
  struct stat now;
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino)
    ::unlinkat(dirfd, name.c_str(), flags);
}

// Whether the directories `p->missing` and then the output's name can be made below `p->dirfd`,
// tried with entries of unique names that carry the same characters, each made inside the one
// before and all removed again: nothing is made or removed at a name anyone else may use.
bool TryNew(const resolve::Place& p, std::string* why) {
  struct Trial {
    int parent;      // the directory it was made in (held by `p` or the trial before)
    std::string name;
    struct stat st;
    utils::Fd dir;   // the trial directory itself
  };
  std::vector<Trial> made;
  int dir = p.dirfd.Get();
  std::string text = p.dirtext;
  bool ok = true;
  for (const std::string& name : p.missing) {
    std::string trial;
    utils::Fd next(
        MakeTrial(name, &trial, [dir](const std::string& t) { return ::mkdirat(dir, t.c_str(), 0700); }) == 0
            ? ::openat(dir, trial.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
            : -1);
    if (!next.Valid()) {
      *why = "mkdir " + resolve::Join(text, name) + ": " + ErrnoText(errno);
      ok = false;
      break;
    }
    struct stat st {};
    if (::fstat(next.Get(), &st) != 0) st.st_ino = 0;  // then it is never taken for the trial, nor removed
    const int here = next.Get();
    made.push_back(Trial{dir, trial, st, std::move(next)});
    dir = here;
    text = resolve::Join(text, name);
  }
  if (ok) {
    std::string trial;
    utils::Fd fd(MakeTrial(p.name, &trial, [dir](const std::string& t) {
      return ::openat(dir, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    }));
    if (!fd.Valid()) {
      *why = "cannot create " + resolve::Join(text, p.name) + ": " + ErrnoText(errno);
      ok = false;
    } else {
      struct stat st;
      bool known = ::fstat(fd.Get(), &st) == 0;
      fd.Reset();
      if (known) RemoveTrial(dir, trial, st, 0);
    }
  }
  for (auto t = made.rbegin(); t != made.rend(); ++t) {
    t->dir.Reset();
    RemoveTrial(t->parent, t->name, t->st, AT_REMOVEDIR);
  }
  return ok;
}

// An existing file is replaced from a temporary file beside it, or, where its directory takes
// none, written in place after waiting in TMPDIR.
bool CanReplace(const resolve::Place& p, std::string* why) {
  int e = place::ProbeTemp(p.dirfd.Get());
  if (e == 0) return true;
  if (!(e == EACCES || e == EPERM || e == EROFS)) {
    *why = "no file can be made in its directory: " + ErrnoText(e);
    return false;
  }
  if (!place::Writable(p.fd.Get())) {
    *why = "no file can be made in its directory (" + ErrnoText(e) + ") and it cannot be written: " +
           ErrnoText(errno);
    return false;
  }
  std::string no = place::ProbeElsewhere();
  if (no.empty()) return true;
  *why = "no file can be made in its directory, nor in " + place::ElsewhereText() + ": " + no;
  return false;
}

// A device, FIFO or pipe gets its file copied from a temporary file in TMPDIR (else /tmp): one
// that is missing, no directory, a dangling link, read-only or open to other users would fail
// only after the task was spent.
bool CanWaitElsewhere(std::string* why) {
  std::string no = place::ProbeElsewhere();
  if (no.empty()) return true;
  *why = "no temporary file can be made in " + place::ElsewhereText() + ": " + no;
  return false;
}

// An append-only or immutable file can be neither replaced nor written over, whoever runs; the
// flags are read from the file only (a device's ioctl would reach its driver), where it can be
// opened for reading and its file system keeps them.
bool FlagsAllow(int fd, std::string* why) {
  utils::Fd rd(::open(resolve::ProcPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  int flags = 0;
  if (!rd.Valid() || ::ioctl(rd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return true;
  if ((flags & FS_IMMUTABLE_FL) != 0) {
    *why = "it is immutable (chattr +i): " + ErrnoText(EPERM);
  } else if ((flags & FS_APPEND_FL) != 0) {
    *why = "it is append-only (chattr +a): " + ErrnoText(EPERM);
  } else {
    return true;
  }
  return false;
}

// The first check's finding: one output per run.
place::Found g_seen;
bool g_seen_set = false;

// Refuses another user's FIFO in a sticky directory, as the kernel refuses it a shell redirect
// under fs.protected_fifos; a pipe has no directory.
bool FifoAllowed(int fd, std::string* why) {
  struct stat file, dir;
  if (::fstat(fd, &file) != 0 || !S_ISFIFO(file.st_mode)) return true;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(resolve::ProcPath(fd).c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf || buf[0] != '/') return true;
  std::string path(buf, size_t(n));
  std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  if (::stat(parent.c_str(), &dir) != 0 || !place::Protected(dir, file)) return true;
  *why = ErrnoText(EACCES) + " (another user's FIFO in a sticky directory)";
  return false;
}

// Refuses another user's file in a sticky directory where fs.protected_regular protects it.
bool RegularAllowed(const resolve::Place& p, std::string* why) {
  struct stat file, dir;
  if (::fstat(p.fd.Get(), &file) != 0 || ::fstat(p.dirfd.Get(), &dir) != 0 || !place::Protected(dir, file)) return true;
  *why = ErrnoText(EACCES) + " (another user's file in a sticky directory)";
  return false;
}

void Note(const std::string& output, const resolve::Place& p) {
  place::Found seen{output, false, 0, 0};
  struct stat st;
  if (p.what == resolve::What::kRegular && ::fstat(p.fd.Get(), &st) == 0) seen = {output, true, st.st_dev, st.st_ino};
  place::Remember(seen);
}

}  // namespace

namespace place {

void Remember(const Found& seen) {
  // The first check of the run counts: a later one (the download after the upload) would take a
  // file that someone put there meanwhile for the one that was checked.
  if (g_seen_set && g_seen.output == seen.output) return;
  g_seen = seen;
  g_seen_set = true;
}

bool Recall(const std::string& output, Found* seen) {
  if (!g_seen_set || g_seen.output != output) return false;
  *seen = g_seen;
  return true;
}

}  // namespace place

bool CheckOutput(const std::string& output, std::string* err) {
  resolve::Place p;
  if (!resolve::Resolve(output, &p, err)) return false;
  // What a trial makes is gone again before any signal can end the run.
  pending::SignalBlock block;
  Note(output, p);
  switch (p.what) {
    case resolve::What::kDirect:
      if (!FifoAllowed(p.fd.Get(), err)) return false;
      if (!place::Writable(p.fd.Get())) {
        *err = ErrnoText(errno);
        return false;
      }
      return CanWaitElsewhere(err);
    case resolve::What::kRegular:
      // As a shell redirect would open it, but with nothing opened: the file's own permissions
      // apply even where its directory would let it be replaced.
      if (!RegularAllowed(p, err) || !FlagsAllow(p.fd.Get(), err) || !CanReplace(p, err)) return false;
      if (place::Writable(p.fd.Get())) return true;
      *err = "it cannot be written: " + ErrnoText(errno);
      return false;
    case resolve::What::kLink:
      return resolve::FindLinkTarget(&p, err);
    case resolve::What::kNew:
      return TryNew(p, err);
  }
  return true;
}

}  // namespace outfile
