// One request of a download: the request for the file or its rest, and its reply taken in: the
// head judged at the first body piece, the body written in order within the file's declared
// length, the cap and, for a reply without a length, the free space the disk must keep.
#include "fetch/reply.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace fetch {

namespace {

// How often, in bytes, a reply without a declared length looks at the free space left.
constexpr int64_t kReserveCheckBytes = int64_t(1) << 20;

std::string SizeText(int64_t bytes) {
  return bytes % (int64_t(1) << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// Whether `n` more bytes of a reply that declares no length leave the temporary file's file
// system its reserve, with room for what is still unwritten and for the bytes until the next look.
bool WithinReserve(Download* d, int64_t n, Intake* in) {
  const Reached& p = d->reached;
  if (p.got > 0 && p.got / kReserveCheckBytes == (p.got + n) / kReserveCheckBytes) return true;
  struct statvfs v;
  if (::fstatvfs(d->out.fd.Get(), &v) != 0) return true;  // a file system that cannot tell fills as it always did
  const int64_t free = int64_t(v.f_bavail) * int64_t(v.f_frsize);
  const int64_t reserve = d->limits.reserve_bytes >= 0
                              ? d->limits.reserve_bytes
                              : std::max(kReserveBytes, int64_t(v.f_blocks) * int64_t(v.f_frsize) / 100);
  const int64_t unwritten = p.got + n - int64_t(d->out.written);
  if (free - unwritten - kReserveCheckBytes >= reserve) return true;
  in->refused = "the reply declares no length and reached " + std::to_string(p.got) +
                " bytes; it was stopped before the file system of the temporary file had less than " +
                SizeText(reserve) + " free";
  return false;
}

}  // namespace

std::string StrongValidator(const http::Head& h) {
  if (!h.etag.empty() && h.etag.rfind("W/", 0) != 0) return h.etag;
  const int64_t modified = http::ParseDate(h.last_modified);
  const int64_t date = http::ParseDate(h.date);
  if (modified >= 0 && date >= 0 && modified + 1 <= date) return h.last_modified;
  return "";
}

http::Request RequestFrom(const Download& d, int64_t from, long timeout) {
  http::Request req = api::Download(d.url);
  req.timeout_seconds = timeout;
  req.stall_seconds = d.limits.stall_seconds;
  // Only the body of the reply that is the file goes to the temporary file.
  req.sink_code = 200;
  if (from > 0) {
    req.headers.push_back("Range: bytes=" + std::to_string(from) + "-");
    // A file that changed since the first reply comes back whole instead of its rest.
    if (!d.reached.validator.empty()) req.headers.push_back("If-Range: " + d.reached.validator);
    req.sink_code_also = 206;
  }
  return req;
}

bool TakeHead(const http::Head& h, int64_t asked_from, Download* d, Intake* in) {
  Reached& p = d->reached;
  if (h.code == 200) {
    // The server ignores ranges, or the file changed since the first reply.
    if (asked_from > 0) {
      Result<> r = StartOver(d, "the server sent the whole file again");
      if (!r) {
        in->refused = r.error().text;
        in->local = r.error().side == Side::kLocal;
        return false;
      }
    }
    p.total = h.content_length;
    p.validator = StrongValidator(h);
    if (d->declared < 0) d->declared = p.total;
    return true;
  }
  if (h.range_first != asked_from || (p.total >= 0 && h.range_total >= 0 && h.range_total != p.total)) {
    in->start_over = "the server sent another part of the file";
    return false;
  }
  if (p.total < 0) p.total = h.range_total;
  if (d->declared < 0) d->declared = p.total;
  return true;
}

bool TakePiece(Download* d, const http::Head& head, int64_t from, std::string_view piece, Intake* in) {
  if (in->first) {
    in->first = false;
    if (!TakeHead(head, from, d, in)) return false;
  }
  Reached& p = d->reached;
  const int64_t max_bytes = d->limits.max_bytes;
  const int64_t n = int64_t(piece.size());
  if (head.content_length >= 0 && in->bytes + n > head.content_length) {
    in->refused = "the reply is longer than the " + std::to_string(head.content_length) + " bytes it declared";
    return false;
  }
  if ((p.total >= 0 && p.got + n > p.total) || (max_bytes >= 0 && p.got + n > max_bytes)) {
    in->refused = p.total >= 0 && p.got + n > p.total
                      ? "the reply is longer than the " + std::to_string(p.total) + " bytes of the file"
                      : "the reply is larger than " + SizeText(max_bytes);
    return false;
  }
  if (head.content_length < 0 && p.total < 0 && !WithinReserve(d, n, in)) return false;
  if (!outfile::Write(&d->out, piece, &in->write_err)) return false;
  in->bytes += n;
  p.got += n;
  return true;
}

}  // namespace fetch
