// One download over its requests: each reply's head judged at its first piece, its body written
// in order, and what the finished request leaves to do: commit, resume, start over or fail.
#include "fetch/download.h"

#include <string_view>
#include <utility>

#include "clientlog/log.h"
#include "http/http.h"

using clientlog::Infof;

namespace fetch {

namespace {

// What the sink of one request took in, beyond the bytes.
struct Intake {
  int64_t bytes = 0;       // body bytes of this reply written
  bool first = true;       // no piece has come yet
  std::string refused;     // why the sink stopped a reply that cannot be used; empty otherwise
  bool local = false;      // `refused` is a failure on this side
  std::string start_over;  // why the file starts over from its first byte; empty otherwise
  std::string write_err;   // why a piece could not be written to the temporary file
};

// One request and what came of it.
struct Exchange {
  int64_t from = 0;     // the first byte asked for
  http::Request req;
  http::Response resp;
  bool ok = false;      // the transport reported a whole reply
  std::string error;    // the transport's text otherwise
  Intake intake;
};

std::unexpected<Failure> Remote(std::string text) { return std::unexpected(Failure{Side::kRemote, std::move(text)}); }

// A failure on this side, with its line.
std::unexpected<Failure> Local(std::string text) {
  clientlog::Error("Write file failed", text);
  return std::unexpected(Failure{Side::kLocal, std::move(text)});
}

std::string SizeText(int64_t bytes) {
  return bytes % (int64_t(1) << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string Of(const Reached& p) {
  return p.total >= 0 ? std::to_string(p.got) + " of " + std::to_string(p.total) : std::to_string(p.got);
}

// Empties the temporary file so that the download starts over from byte 0, once; the failure
// (not logged) when it started over already, or when the file could not be emptied (local).
Result<> StartOver(Download* d, const std::string& cause) {
  if (d->reached.started_over) return Remote("the download cannot be resumed: " + cause);
  Infof("download starts over at byte 0 after %s bytes (%s)", Of(d->reached), cause);
  std::string err;
  if (!outfile::Restart(&d->out, &err)) return std::unexpected(Failure{Side::kLocal, err});
  d->reached = Reached{};
  d->reached.started_over = true;
  return {};
}

// Takes the head of a reply at its first body piece (or at its end when it had none): whether
// its bytes belong at `d->reached.got`. A whole file sent again empties the temporary file, once.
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
    p.validator = !h.etag.empty() ? h.etag : h.last_modified;
    return true;
  }
  if (h.range_first != asked_from || (p.total >= 0 && h.range_total >= 0 && h.range_total != p.total)) {
    in->start_over = "the server sent another part of the file";
    return false;
  }
  if (p.total < 0) p.total = h.range_total;
  return true;
}

// The request for the file from byte `from` on; a resumed one names the reply it continues.
http::Request RequestFrom(const Download& d, int64_t from) {
  http::Request req = api::Download(d.url);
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

// Takes one body piece of the reply to a request from byte `from`: its head checked at the
// first piece, nothing written past a declared length or the cap. False stops the reply.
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
  if (!outfile::Write(&d->out, piece, &in->write_err)) return false;
  in->bytes += n;
  p.got += n;
  return true;
}

// What the finished request `x` leaves to do, or why the download fails.
Result<Step> Judge(Download* d, Exchange* x) {
  Intake& in = x->intake;
  if (!in.write_err.empty()) return Local(in.write_err);
  if (!in.refused.empty()) return in.local ? Local(in.refused) : Remote(in.refused);
  const http::Response& resp = x->resp;
  const bool accepted = resp.code == 200 || (x->from > 0 && resp.code == 206);
  // A reply without a body piece is checked here, as its first piece would have been.
  if (x->ok && in.first && accepted && x->from > 0) (void)TakeHead(resp.head, x->from, d, &in);
  if (!in.start_over.empty()) return Step{.next = Next::kStartOver, .cause = in.start_over};
  if (resp.code == 416 && x->from > 0)
    return Step{.next = Next::kStartOver, .cause = "the server cannot send the rest (" + resp.status_line + ")"};
  if (resp.code != 0 && !accepted) return Remote("response code: " + resp.status_line);
  const Reached& p = d->reached;
  const bool brought = in.bytes > 0;
  if (x->ok && (p.total < 0 || p.got >= p.total)) return Step{};
  if (x->ok) return Step{Next::kResume, "the reply ended early", "the reply ended early", brought};
  // The file may have arrived whole although the connection broke after it.
  if (p.total >= 0 && p.got == p.total) return Step{};
  // A failure with no byte of the file yet is the failure it always was, unless the server went silent.
  if (p.got == 0 && !resp.stalled) {
    if (resp.cut) clientlog::Error("read response body error", x->error);
    return Remote(x->error);
  }
  std::string cause = resp.stalled ? "nothing received for " + std::to_string(x->req.stall_seconds) + " s" : x->error;
  return Step{Next::kResume, std::move(cause), x->error, brought};
}

}  // namespace

Result<> Open(Download* d, const std::string& output) {
  std::string err;
  if (!outfile::Open(output, &d->out, &err)) return std::unexpected(Failure{Side::kLocal, err});
  return {};
}

Result<Step> Ask(Download* d) {
  Exchange x;
  x.from = d->reached.got;
  x.req = RequestFrom(*d, x.from);
  x.req.sink = [d, &x](const char* data, size_t size) {
    return TakePiece(d, x.resp.head, x.from, std::string_view(data, size), &x.intake);
  };
  x.ok = http::Perform(x.req, &x.resp, &x.error);
  return Judge(d, &x);
}

Result<> Follow(Download* d, const Step& s) {
  if (s.next == Next::kCommit) return {};
  if (s.next == Next::kStartOver) {
    Result<> r = StartOver(d, s.cause);
    if (!r && r.error().side == Side::kLocal) return Local(r.error().text);
    if (!r) return r;
    d->idle = 0;
    return {};
  }
  // Resume: at once while requests bring bytes, after a growing pause while they do not.
  d->idle = s.brought ? 0 : d->idle + 1;
  if (d->idle >= kIdleRequests) {
    clientlog::Error("read response body error", s.error);
    return Remote(s.error);
  }
  Infof("download cut at %s bytes (%s), asking for the rest", Of(d->reached), s.cause);
  if (d->idle > 0) d->limits.clock.sleep(int64_t(1) << (d->idle - 1));
  return {};
}

Result<> Finish(Download* d, const std::string& md5) {
  std::string err;
  if (outfile::Commit(&d->out, md5, &err)) return {};
  // A wrong digest is the file's fault; anything else failed in writing or placing it here.
  return std::unexpected(Failure{d->out.mismatch ? Side::kRemote : Side::kLocal, err});
}

}  // namespace fetch
