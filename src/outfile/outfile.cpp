#include "outfile/outfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "clientlog/log.h"
#include "outfile/pending.h"
#include "outfile/place.h"
#include "outfile/resolve.h"

using clientlog::Errorf;
using clientlog::Infof;

namespace outfile {

namespace {

using utils::ErrnoText;

// Opens the direct output (a character device or FIFO) for writing, through the kernel's link
// to what the path named when it was resolved. A FIFO without a reader yet is waited for, as a
// shell redirect would.
bool OpenDirect(File* f, std::string* err) {
  std::string path = resolve::ProcPath(f->target);
  f->fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0 && errno == ENXIO) f->fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (f->fd < 0) {
    *err = "open " + f->output + ": " + ErrnoText(errno);
    return false;
  }
  int flags = ::fcntl(f->fd, F_GETFL);
  if (flags >= 0) ::fcntl(f->fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

// The temporary file is written around the page cache where its file system allows: a large
// download would otherwise leave gigabytes of dirty pages, and once they pass the kernel's dirty
// limit every write waits for the write-back (and the cache's fresh pages cost more than the
// write itself). The gathered pieces are whole aligned buffers at aligned offsets, which is what
// such writes need; the last, shorter piece, and every piece on a file system that refuses them,
// goes through the cache as usual.
void SetDirect(File* f, bool on) {
  int flags = ::fcntl(f->fd, F_GETFL);
  if (flags >= 0 && ::fcntl(f->fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0) f->direct = on;
}

bool FitsDirect(const File& f, std::string_view data) {
  auto aligned = [](unsigned long long v) { return v % hashq::kBufferAlign == 0; };
  return aligned(reinterpret_cast<std::uintptr_t>(data.data())) && aligned(data.size()) &&
         aligned(static_cast<unsigned long long>(f.written));
}

// Writes one gathered piece to the temporary file or the direct output, which is opened with the
// first piece: a reader of a FIFO sees nothing unless a successful reply's body comes.
bool WriteOut(File* f, std::string_view data, std::string* err) {
  if (f->fd < 0 && !OpenDirect(f, err)) return false;
  while (!data.empty()) {
    if (f->direct && !FitsDirect(*f, data)) SetDirect(f, false);
    ssize_t n = ::write(f->fd, data.data(), data.size());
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

void Close(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

File::~File() {
  hashq::Cancel(&stream);
  Close(&fd);
  if (!temp.empty()) {
    pending::SignalBlock block;
    ::unlinkat(tempdir, temp.c_str(), 0);
    pending::Clear();
  }
  Close(&tempdir);
  Close(&target);
  Close(&dirfd);
}

bool Open(const std::string& output, File* f, std::string* err) {
  f->output = output;
  resolve::Place p;
  std::string why;
  if (!resolve::Resolve(output, &p, &why)) return place::WriteFailed("open " + output + ": " + why, err);
  pending::Watch();
  if (p.what == resolve::What::kDirect) {
    f->kind = Kind::kDirect;
    f->target = std::exchange(p.fd, -1);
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
    f->dirfd = std::exchange(p.dirfd, -1);
    f->name = p.name;
    f->target = std::exchange(p.fd, -1);  // -1 for a new output
    int e = place::MakeTemp(f->dirfd, f);
    if (e != 0) {
      // A directory that takes no new file may still hold a writable output: verify elsewhere,
      // then write the output in place.
      if (!(e == EACCES || e == EPERM || e == EROFS) || f->target < 0 || !place::Writable(f->target))
        return place::WriteFailed("create temporary file in " + p.dirtext + ": " + ErrnoText(e), err);
      std::string tmp;
      int dir = place::OpenElsewhere(&tmp);
      e = dir < 0 ? errno : place::MakeTemp(dir, f);
      if (dir >= 0) ::close(dir);
      if (e != 0) return place::WriteFailed("create temporary file in " + tmp + ": " + ErrnoText(e), err);
      f->kind = Kind::kElsewhere;
    }
  }
  if (f->kind != Kind::kDirect) SetDirect(f, true);
  hashq::Start(&f->stream, [f](std::string_view data, std::string* e) { return WriteOut(f, data, e); });
  return true;
}

bool Write(File* f, std::string_view data, std::string* err) { return hashq::Add(&f->stream, data, err); }

bool Commit(File* f, const std::string& md5, std::string* err) {
  std::string got, why;
  bool write_failed = false;
  bool digested = hashq::Finish(&f->stream, &got, &write_failed, &why);
  // The copy in place reads the temporary file back with an ordinary buffer.
  if (f->direct) SetDirect(f, false);
  if (write_failed) return place::WriteFailed(why, err);
  if (f->kind == Kind::kDirect) {
    // An empty body opens it all the same, so that a reader sees the end of the file.
    if (f->fd < 0 && !OpenDirect(f, &why)) return place::WriteFailed(why, err);
    int rc = ::close(f->fd);
    f->fd = -1;
    if (rc != 0) return place::WriteFailed("write " + f->output + ": " + ErrnoText(errno), err);
  }

  Infof("Download Success, Verifying...");
  if (!digested) {
    *err = why;
    clientlog::Error("Verifying md5 checksum failed", *err);
    return false;
  }
  if (got != md5) {
    f->mismatch = true;
    clientlog::Error("file md5 mismatch");
    *err = "file md5 mismatch";
    return false;
  }
  // Only now is the output touched.
  if (!place::Place(f, md5, err)) return false;
  Infof("Verifying md5 checksum success");
  return true;
}

bool Restart(File* f, std::string* err) {
  hashq::Restart(&f->stream);
  if (f->written == 0) return true;
  if (f->kind == Kind::kDirect) {
    *err = "cannot start over: " + f->output + " already received " + std::to_string(f->written) + " bytes";
    return false;
  }
  if (::ftruncate(f->fd, 0) != 0 || ::lseek(f->fd, 0, SEEK_SET) != 0) {
    *err = "truncate temporary file of " + f->output + ": " + utils::ErrnoText(errno);
    return false;
  }
  f->written = 0;
  // An unaligned last piece may have turned writes around the page cache off.
  SetDirect(f, true);
  return true;
}

}  // namespace outfile
