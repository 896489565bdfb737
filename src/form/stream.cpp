// The form streamed from an open file: its text held in memory, the file's bytes read by offset
// straight into the buffer of whoever sends them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "form/form.h"
#include "form/hasher.h"
#include "utils/utils.h"

namespace form {

namespace {

// Copies what fits of `text` from `from` into `buf`; returns the count.
size_t CopyText(const std::string& text, int64_t from, char* buf, size_t room) {
  size_t n = std::min(room, text.size() - size_t(from));
  std::memcpy(buf, text.data() + from, n);
  return n;
}

// True when the file still has the size it had when the stream started; else false with `err`.
bool SameSize(const Stream& s, std::string* err) {
  struct stat st;
  if (::fstat(s.fd, &st) != 0) {
    *err = utils::ErrnoText(errno);
    return false;
  }
  if (int64_t(st.st_size) == s.size) return true;
  *err = "the file changed size while it was sent: " + std::to_string(s.size) + " bytes when opened, " +
         std::to_string(int64_t(st.st_size)) + " now";
  return false;
}

// True when the file is as it was when the stream started: its size, and its modification and
// change times, so that a file rewritten in place with the same size is not sent as one file.
bool Unchanged(const Stream& s, std::string* err) {
  if (!SameSize(s, err)) return false;
  // A file whose size says less than it holds (one that grows, or one under /proc) would be
  // sent cut at that size.
  std::string what = utils::MoreThanSize(s.fd, s.size);
  if (what.empty()) what = utils::ChangesOf(s.fd, s.stamp);
  if (what.empty()) return true;
  *err = "the file changed while it was sent: " + what;
  return false;
}

// Fails the read with `fault`; `err` was set by the caller.
bool Fail(Stream& s, Fault fault) {
  s.fault = fault;
  return false;
}

// Adds the file bytes `data`, read at file offset `off`, to the digest as far as they are new:
// bytes sent again after a rewind are in it already.
bool Hash(Stream& s, int64_t off, const char* data, size_t n, std::string* err) {
  if (!s.digest || off > s.hashed || off + int64_t(n) <= s.hashed) return true;
  const size_t skip = size_t(s.hashed - off);
  if (!AddToHasher(s.digest.get(), std::string_view(data + skip, n - skip), err)) return false;
  s.hashed = off + int64_t(n);
  return true;
}

// The whole file went through the digest: finish it and make the tail from it (once). The
// bytes sent must be the bytes the tail signs: a file rewritten where its times do not show it
// (a file system that reports stale ones) would otherwise go out under another file's signature.
Fault Seal(Stream& s, std::string* err) {
  if (!s.digest) return Fault::kNone;
  std::string md5;
  bool ok = FinishHasher(s.digest.get(), &md5, err);
  s.digest.reset();
  if (!ok) return Fault::kDigest;
  if (!s.signed_md5.empty() && md5 != s.signed_md5) {
    *err = "the file changed while it was sent: its bytes are not the ones digested before (md5 " + md5 +
           ", not " + s.signed_md5 + ")";
    return Fault::kChanged;
  }
  if (!s.seal(md5, &s.tail, err)) return Fault::kDigest;
  s.md5 = md5;
  return Fault::kNone;
}

}  // namespace

void HasherFree::operator()(Hasher* h) const {
  StopHasher(h);
  delete h;
}

bool SealWithDigest(Stream* s, Sealer seal, std::string* err, std::string signed_md5) {
  s->digest.reset();
  auto digest = std::unique_ptr<Hasher, HasherFree>(new Hasher);
  if (!StartHasher(digest.get(), err)) return false;
  s->digest = std::move(digest);
  s->seal = std::move(seal);
  s->hashed = 0;
  s->md5.clear();
  s->signed_md5 = std::move(signed_md5);
  s->tail.clear();
  return true;
}

bool StartStream(Writer& w, int fd, Stream* s, std::string* err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = utils::ErrnoText(errno);
    return false;
  }
  s->head = std::move(w.buf);
  w.buf.clear();
  s->fd = fd;
  s->size = int64_t(st.st_size);
  if (!utils::StampFile(fd, &s->stamp, err)) return false;
  s->tail.clear();
  s->pos = 0;
  s->fault = Fault::kNone;
  // Read from start to end: the kernel may read further ahead. Only a hint, so its result is not looked at.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

void EndStream(Writer& w, Stream* s) {
  s->tail = std::move(w.buf);
  w.buf.clear();
}

int64_t Length(const Stream& s) { return int64_t(s.head.size()) + s.size + int64_t(s.tail.size()); }

bool Read(Stream& s, char* buf, size_t size, size_t* n, std::string* err) {
  *n = 0;
  s.fault = Fault::kNone;
  const int64_t head_end = int64_t(s.head.size());
  const int64_t file_end = head_end + s.size;
  while (*n < size) {
    size_t room = size - *n;
    size_t got = 0;
    if (s.pos < head_end) {
      got = CopyText(s.head, s.pos, buf + *n, room);
    } else if (s.pos < file_end) {
      int64_t off = s.pos - head_end;
      size_t want = size_t(std::min<int64_t>(int64_t(room), s.size - off));
      ssize_t r = ::pread(s.fd, buf + *n, want, off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *err = utils::ErrnoText(errno);
        return Fail(s, Fault::kRead);
      }
      // The file ends before its size: it was cut while being sent.
      if (r == 0) {
        if (SameSize(s, err)) {
          *err = "the file ended after " + std::to_string(off) + " of its " + std::to_string(s.size) + " bytes";
        }
        return Fail(s, Fault::kChanged);
      }
      if (!Hash(s, off, buf + *n, size_t(r), err)) return Fail(s, Fault::kDigest);
      got = size_t(r);
    } else {
      if (s.pos == file_end) {
        // The whole file went out: a file that grew, or was written to, meanwhile was not sent
        // as one file either.
        if (!Unchanged(s, err)) return Fail(s, Fault::kChanged);
        // Its digest is complete now, and with it the text that follows the file.
        if (Fault f = Seal(s, err); f != Fault::kNone) return Fail(s, f);
      }
      if (s.pos >= file_end + int64_t(s.tail.size())) break;
      got = CopyText(s.tail, s.pos - file_end, buf + *n, room);
    }
    *n += got;
    s.pos += int64_t(got);
  }
  return true;
}

bool Seek(Stream& s, int64_t offset) {
  if (offset < 0 || offset > Length(s)) return false;
  // Skipped file bytes would be missing from the digest (senders only ever go back).
  if (s.digest && offset > int64_t(s.head.size()) + s.hashed) return false;
  s.pos = offset;
  return true;
}

}  // namespace form
