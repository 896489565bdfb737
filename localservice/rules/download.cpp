// Downloads of stored files: one range answered whole, validators (ETag, Last-Modified) and
// If-Range, and the pieces read around the page cache where the file system allows.
#include "rules/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "http/ranges.h"
#include "store/bgwriter.h"

namespace ls {
namespace {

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

// The part of a file of `size` bytes that `req` asks for. A request without one range, or whose
// If-Range names another version of the file, gets the whole file.
struct Part {
  bool satisfiable = true;  // false: the one range starts past the end (416)
  bool partial = false;
  uint64_t first = 0, length = 0;
};

Part PartOf(const Request& req, const Validators& v, uint64_t size) {
  Part whole{true, false, 0, size};
  const std::vector<ByteRange> ranges = ParseRanges(HeaderOf(req, "Range"));
  if (ranges.size() != 1) return whole;
  if (HasHeader(req, "If-Range")) {
    const std::string want = HeaderOf(req, "If-Range");
    if (want.empty() || (want != v.etag && want != v.last_modified)) return whole;
  }
  const auto [a, b] = ranges[0];
  uint64_t from, to;
  if (a < 0) {  // the last b bytes
    if (b <= 0) return {false};
    from = size > static_cast<uint64_t>(b) ? size - static_cast<uint64_t>(b) : 0;
    to = size;
  } else {
    from = static_cast<uint64_t>(a);
    to = b < 0 ? size : std::min(size, static_cast<uint64_t>(b) + 1);
  }
  if (from >= size) return {false};
  return {true, true, from, to - from};
}

}  // namespace

Response ServeFile(const ServedFile& file, const Request& req) {
  Response res;
  auto src = std::make_shared<FileSource>();
  src->fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src->fd < 0) {
    res.status = 404;
    res.body = ReplyText(Refusal("not found", 404));
    res.headers.push_back({"Content-Type", "application/json"});
    return res;
  }
  const Validators v = ValidatorsOf(src->fd);
  const Part part = PartOf(req, v, file.size);
  res.headers.push_back({"Accept-Ranges", "bytes"});
  if (!v.etag.empty()) res.headers.push_back({"ETag", v.etag});
  if (!v.last_modified.empty()) res.headers.push_back({"Last-Modified", v.last_modified});
  if (!part.satisfiable) {
    res.status = 416;
    res.headers.push_back({"Content-Range", "bytes */" + std::to_string(file.size)});
    return res;
  }
  if (part.partial) {
    res.status = 206;
    res.headers.push_back({"Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                                std::to_string(part.first + part.length - 1) + "/" +
                                                std::to_string(file.size)});
  }
  res.headers.push_back({"Content-Type", "application/octet-stream"});
  // Read around the page cache, as it was written: a download of gigabytes then costs neither the
  // memory nor the time of filling the cache with pages nobody reads twice.
  src->direct = SetDirect(src->fd, true);
  res.file = src;
  res.file_offset = part.first;
  res.file_length = part.length;
  return res;
}

ssize_t ReadPiece(FileSource& src, uint64_t offset, std::size_t want, char* buf) {
  want = std::min(want, kFilePiece);
  for (;;) {
    if (src.direct && offset % kDirectAlign != 0 && SetDirect(src.fd, false)) src.direct = false;
    // A direct read takes whole aligned pieces; past the end of the file it returns less.
    ssize_t n = pread(src.fd, buf, src.direct ? kFilePiece : want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && src.direct && SetDirect(src.fd, false)) {
      src.direct = false;
      continue;
    }
    if (n < 0) return -1;
    return std::min(n, static_cast<ssize_t>(want));
  }
}

}  // namespace ls
