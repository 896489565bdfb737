// The output file's life: opened (resolved, and its temporary file made beside it or in TMPDIR),
// written in gathered pieces around the page cache, verified, then put in place or copied into a
// device, FIFO or pipe; and the end of a FIFO's file for a run that ends without one.
#include "outfile/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "clientlog/log.h"
#include "outfile/pending.h"
#include "outfile/place.h"
#include "outfile/resolve.h"
#include "utils/utils.h"

using clientlog::Errorf;
using clientlog::Infof;

namespace outfile {

namespace {

using utils::ErrnoText;

// The temporary file is written around the page cache where its file system allows: a large
// download would otherwise leave gigabytes of dirty pages, and once they pass the kernel's dirty
// limit every write waits for the write-back (and the cache's fresh pages cost more than the
// write itself). The gathered pieces are whole aligned buffers at aligned offsets, which is what
// such writes need; the last, shorter piece, and every piece on a file system that refuses them,
// goes through the cache as usual.
void SetDirect(File* f, bool on) {
  int flags = ::fcntl(f->fd.Get(), F_GETFL);
  if (flags >= 0 && ::fcntl(f->fd.Get(), F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0) f->direct = on;
}

bool FitsDirect(const File& f, std::string_view data) {
  auto aligned = [](unsigned long long v) { return v % hashq::kBufferAlign == 0; };
  return aligned(reinterpret_cast<std::uintptr_t>(data.data())) && aligned(data.size()) &&
         aligned(static_cast<unsigned long long>(f.written));
}

// Writes one gathered piece to the temporary file.
bool WriteOut(File* f, std::string_view data, std::string* err) {
  while (!data.empty()) {
    if (f->direct && !FitsDirect(*f, data)) SetDirect(f, false);
    ssize_t n = ::write(f->fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && f->direct) {
      // The device wants a larger alignment, or the file system takes the flag but not the write.
      SetDirect(f, false);
      if (!f->direct) continue;
    }
    if (n <= 0) {
      // A temporary file in TMPDIR fills TMPDIR, not the output's file system.
      *err = "write " + (f->where.empty() ? f->output : "the temporary file in " + f->where) + ": " +
             ErrnoText(n < 0 ? errno : EIO);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    f->written += n;
  }
  return true;
}

}  // namespace

File::~File() {
  hashq::Cancel(&stream);
  if (!temp.empty()) {
    pending::SignalBlock block;
    ::unlinkat(tempdir.Get(), temp.c_str(), 0);
    pending::Clear();
  }
}

bool Open(const std::string& output, File* f, std::string* err) {
  f->output = output;
  resolve::Place p;
  std::string why;
  if (!resolve::Resolve(output, &p, &why)) return place::WriteFailed("open " + output + ": " + why, err);
  pending::Watch();
  if (p.what == resolve::What::kDirect) {
    // A pipe, FIFO or device cannot take back what it was given: the bytes wait in TMPDIR
    // until their digest matches, and only then go there.
    f->target = std::move(p.fd);
    std::string e = place::MakeTempElsewhere(f);
    if (!e.empty()) return place::WriteFailed("create temporary file in " + place::ElsewhereText() + ": " + e, err);
    f->kind = Kind::kDirect;
  } else {
    if (p.what == resolve::What::kLink) {
      pending::SignalBlock block;
      if (!resolve::FindLinkTarget(&p, &why)) return place::WriteFailed("create " + output + ": " + why, err);
    }
    if (!resolve::MakeMissing(&p, &why)) {
      *err = why;
      Errorf("create dir failed.[%s] %s", output, why);
      return false;
    }
    // Only the file the check found may hand on its owner, mode and attributes; without a
    // check, the one found now.
    place::Found seen;
    struct stat st;
    if (place::Recall(output, &seen)) {
      f->checked = seen.exists;
      f->checked_dev = seen.dev;
      f->checked_ino = seen.ino;
    } else if (p.fd.Valid() && ::fstat(p.fd.Get(), &st) == 0) {
      f->checked = true;
      f->checked_dev = st.st_dev;
      f->checked_ino = st.st_ino;
    }
    f->dirfd = std::move(p.dirfd);
    f->name = p.name;
    f->target = std::move(p.fd);  // none for a new output
    // A new output is made as the kernel makes one; the bytes meant to replace a file wait in
    // a private one until they take on that file's mode.
    int e = place::MakeTemp(f->dirfd.Get(), f, !f->target.Valid());
    if (e != 0) {
      // A directory that takes no new file may still hold a writable output: verify elsewhere,
      // then write the output in place.
      if (!(e == EACCES || e == EPERM || e == EROFS) || !f->target.Valid() || !place::Writable(f->target.Get()))
        return place::WriteFailed("create temporary file in " + p.dirtext + ": " + ErrnoText(e), err);
      std::string why2 = place::MakeTempElsewhere(f);
      if (!why2.empty())
        return place::WriteFailed("create temporary file in " + place::ElsewhereText() + ": " + why2, err);
      f->kind = Kind::kElsewhere;
    }
  }
  SetDirect(f, true);
  hashq::Start(&f->stream, [f](std::string_view data, std::string* e) { return WriteOut(f, data, e); });
  return true;
}

bool Write(File* f, std::string_view data, std::string* err) { return hashq::Add(&f->stream, data, err); }

bool Commit(File* f, const std::string& md5, std::string* err) {
  auto digest = hashq::Finish(&f->stream);
  // The copy in place reads the temporary file back with an ordinary buffer.
  if (f->direct) SetDirect(f, false);
  if (!digest && digest.error().write_failed) return place::WriteFailed(digest.error().text, err);

  Infof("Download Success, Verifying...");
  if (!digest) {
    *err = digest.error().text;
    clientlog::Error("Verifying md5 checksum failed", *err);
    return false;
  }
  if (*digest != md5) {
    f->mismatch = true;
    clientlog::Error("file md5 mismatch");
    *err = "file md5 mismatch";
    return false;
  }
  // Only now is the output touched.
  bool placed = f->kind == Kind::kDirect ? place::CopyToDirect(f, md5, err) : place::Place(f, md5, err);
  if (!placed) return false;
  Infof("Verifying md5 checksum success");
  return true;
}

bool Restart(File* f, std::string* err) {
  hashq::Restart(&f->stream);
  if (f->written == 0) return true;
  if (::ftruncate(f->fd.Get(), 0) != 0 || ::lseek(f->fd.Get(), 0, SEEK_SET) != 0) {
    *err = "truncate temporary file of " + f->output + ": " + utils::ErrnoText(errno);
    return false;
  }
  f->written = 0;
  // An unaligned last piece may have turned writes around the page cache off.
  SetDirect(f, true);
  return true;
}

bool IsOutput(int fd, const std::string& output) {
  struct stat a, b;
  return !output.empty() && ::fstat(fd, &a) == 0 && ::stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void EndWithoutFile(const std::string& output) {
  if (output.empty()) return;
  utils::Fd fd(::open(output.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.Valid()) return;
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Without blocking: a reader that is there sees the end at once; with none, ENXIO, nothing.
    utils::Fd w(::open(resolve::ProcPath(fd.Get()).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
}

}  // namespace outfile
