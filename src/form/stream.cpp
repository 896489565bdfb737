// The form streamed from an open file: its text held in memory, the file's bytes read by offset
// straight into the buffer of whoever sends them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "form/form.h"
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

}  // namespace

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
  s->tail.clear();
  s->pos = 0;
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
  const int64_t head_end = int64_t(s.head.size());
  const int64_t file_end = head_end + s.size;
  const int64_t end = file_end + int64_t(s.tail.size());
  while (*n < size && s.pos < end) {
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
        return false;
      }
      // The file ends before its size: it was cut while being sent.
      if (r == 0) {
        if (SameSize(s, err)) {
          *err = "the file ended after " + std::to_string(off) + " of its " + std::to_string(s.size) + " bytes";
        }
        return false;
      }
      got = size_t(r);
    } else {
      // The whole file went out: a file that grew meanwhile was not sent whole either.
      if (s.pos == file_end && !SameSize(s, err)) return false;
      got = CopyText(s.tail, s.pos - file_end, buf + *n, room);
    }
    *n += got;
    s.pos += int64_t(got);
  }
  return true;
}

bool Seek(Stream& s, int64_t offset) {
  if (offset < 0 || offset > Length(s)) return false;
  s.pos = offset;
  return true;
}

}  // namespace form
