// Downloads of stored files: streamed from disk in 1 MiB pieces, with one range answered whole,
// validators (ETag, Last-Modified) and If-Range.
#include "download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "bgwriter.h"
#include "httpio.h"

namespace ls {
namespace {

// Streams a stored file from disk in 1 MiB pieces, with its length declared. It is read around
// the page cache where the file system allows, as it was written: a download of gigabytes then
// costs neither the memory nor the time of filling the cache with pages nobody reads twice.
constexpr std::size_t kPiece = 1 << 20;  // bytes read and sent at a time

// The validators of a stored file: an ETag made of its inode, size and change time, and its
// Last-Modified date; a file replaced or rewritten under the same address gets another ETag.
struct Validators {
  std::string etag, last_modified;
};

Validators ValidatorsOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  char etag[96];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  char date[64] = "";
  struct tm tm {};
  if (gmtime_r(&st.st_mtim.tv_sec, &tm) != nullptr) std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return {etag, date};
}

// The part of a file of `size` bytes that `req` asks for: [first, first + length). A request
// without one range, or whose If-Range names another version of the file, gets the whole file;
// false when the one range starts past the end (416).
bool RangeOf(const httplib::Request& req, const Validators& v, uint64_t size, bool* partial, uint64_t* first,
             uint64_t* length) {
  *partial = false;
  *first = 0;
  *length = size;
  if (req.ranges.size() != 1) return true;
  if (req.has_header("If-Range")) {
    std::string want = req.get_header_value("If-Range");
    if (want.empty() || (want != v.etag && want != v.last_modified)) return true;
  }
  auto [a, b] = req.ranges[0];
  uint64_t from, to;
  if (a < 0) {  // the last b bytes
    if (b <= 0) return false;
    from = size > static_cast<uint64_t>(b) ? size - static_cast<uint64_t>(b) : 0;
    to = size;
  } else {
    from = static_cast<uint64_t>(a);
    to = b < 0 ? size : std::min(size, static_cast<uint64_t>(b) + 1);
  }
  if (from >= size) return false;
  *partial = true;
  *first = from;
  *length = to - from;
  return true;
}

}  // namespace

void ServeFile(const ServedFile& file, const httplib::Request& req, httplib::Response& res) {
  struct Source {
    int fd = -1;
    bool direct = false;
    std::unique_ptr<char[], FreeBlock> buf;
    ~Source() {
      if (fd >= 0) close(fd);
    }
    void Direct(bool on) {
      if (SetDirect(fd, on)) direct = on;
    }
  };
  auto src = std::make_shared<Source>();
  src->fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  src->buf.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, kPiece)));
  if (src->fd < 0 || !src->buf) {
    Send(res, Refusal("not found", 404));
    return;
  }
  // Ranges are answered here, whole: httplib's own handling does not check them against the
  // file's length, nor If-Range. The request is this server's own object; its parsed ranges
  // are emptied so that httplib sends what this handler chose.
  Validators v = ValidatorsOf(src->fd);
  bool partial = false;
  uint64_t base = 0, length = 0;
  bool satisfiable = RangeOf(req, v, file.size, &partial, &base, &length);
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  if (!v.etag.empty()) res.set_header("ETag", v.etag);
  if (!v.last_modified.empty()) res.set_header("Last-Modified", v.last_modified);
  if (!satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
    return;
  }
  if (partial) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(base) + "-" + std::to_string(base + length - 1) + "/" +
                                        std::to_string(file.size));
  }
  src->Direct(true);
  res.set_content_provider(
      length, "application/octet-stream",
      [src, base](std::size_t at, std::size_t length, httplib::DataSink& sink) {
        const std::size_t offset = base + at;
        std::size_t want = std::min(length, kPiece);
        ssize_t n;
        for (;;) {
          if (src->direct && offset % kDirectAlign != 0) src->Direct(false);
          // A direct read takes whole aligned pieces; past the end of the file it returns less.
          n = pread(src->fd, src->buf.get(), src->direct ? kPiece : want, static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EINVAL && src->direct) {
            src->Direct(false);
            if (!src->direct) continue;
          }
          break;
        }
        if (n <= 0) return false;
        return sink.write(src->buf.get(), std::min(static_cast<std::size_t>(n), want));
      });
}

}  // namespace ls
