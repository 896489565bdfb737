// The output file's life: opened (resolved, and its temporary file made beside it or in TMPDIR),
// written in gathered pieces around the page cache, verified, then put in place or copied into a
// device, FIFO or pipe; and the end of a FIFO's file for a run that ends without one.
#include "outfile/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <memory>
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

// Opens the direct output (a character device or FIFO) for writing, through the kernel's link
// to what the path named when it was resolved. A FIFO without a reader yet is waited for, as a
// shell redirect would; only verified bytes ever come, so the wait is for a whole file.
bool OpenDirect(File* f, std::string* err) {
  std::string path = resolve::ProcPath(f->target.Get());
  f->out.Reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!f->out.Valid() && errno == ENXIO) f->out.Reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!f->out.Valid()) {
    *err = "open " + f->output + ": " + ErrnoText(errno);
    return false;
  }
  int flags = ::fcntl(f->out.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(f->out.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

// Copies the verified temporary file into the direct output and closes it; the close is looked
// at, as a device may report a failed write only then.
bool CopyToDirect(File* f, std::string* err) {
  std::string why;
  if (!OpenDirect(f, &why)) return place::WriteFailed(why, err);
  std::unique_ptr<char[]> buf(new char[hashq::kBufferBytes]);
  for (off_t at = 0; at < f->written;) {
    ssize_t n = ::pread(f->fd.Get(), buf.get(), size_t(std::min<off_t>(f->written - at, off_t(hashq::kBufferBytes))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return place::WriteFailed("read the temporary file: " + ErrnoText(n < 0 ? errno : EIO), err);
    }
    if (!utils::WriteAll(f->out.Get(), std::string_view(buf.get(), size_t(n))))
      return place::WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
    at += n;
  }
  int rc = f->out.Close();
  if (rc != 0) return place::WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  return true;
}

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
      *err = "write " + f->output + ": " + ErrnoText(n < 0 ? errno : EIO);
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
    std::string tmp;
    utils::Fd dir = place::OpenElsewhere(&tmp);
    int e = !dir.Valid() ? errno : place::MakeTemp(dir.Get(), f);
    if (e != 0) return place::WriteFailed("create temporary file in " + tmp + ": " + ErrnoText(e), err);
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
    int e = place::MakeTemp(f->dirfd.Get(), f);
    if (e != 0) {
      // A directory that takes no new file may still hold a writable output: verify elsewhere,
      // then write the output in place.
      if (!(e == EACCES || e == EPERM || e == EROFS) || !f->target.Valid() || !place::Writable(f->target.Get()))
        return place::WriteFailed("create temporary file in " + p.dirtext + ": " + ErrnoText(e), err);
      std::string tmp;
      utils::Fd dir = place::OpenElsewhere(&tmp);
      e = !dir.Valid() ? errno : place::MakeTemp(dir.Get(), f);
      if (e != 0) return place::WriteFailed("create temporary file in " + tmp + ": " + ErrnoText(e), err);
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
  bool placed = f->kind == Kind::kDirect ? CopyToDirect(f, err) : place::Place(f, md5, err);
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
