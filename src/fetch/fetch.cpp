// The download: the choice of address, the mirror wait, and the verified fetch that resumes a
// cut transfer.
#include "fetch/fetch.h"

#include "clientlog/log.h"
#include "http/http.h"
#include "outfile/outfile.h"
#include "poller/poller.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Infof;

namespace fetch {

namespace {

// Requests in a row that bring no byte before a download is given up; the pauses between them
// grow 1, 2, 4 s.
constexpr int kIdleRequests = 4;

long g_stall_seconds = 0;  // 0: api::kStallSeconds

// How far a download has got over its requests.
struct Progress {
  int64_t got = 0;          // bytes in the temporary file, in order from the first
  int64_t total = -1;       // the whole file's length, once a reply declared it
  std::string validator;    // ETag, else Last-Modified, of the reply that sent the first byte
  bool started_over = false;  // the temporary file was emptied once already
};

// What one request left to do.
enum class Next { kCommit, kResume, kStartOver, kFail };

// What the sink of one request saw, beyond the bytes.
struct Seen {
  int64_t bytes = 0;       // body bytes of this reply written
  bool first = true;       // no piece has come yet
  std::string refused;     // why the sink stopped a reply that cannot be used; empty otherwise
  bool local = false;      // `refused` is a failure on this side
  std::string start_over;  // why the file starts over from its first byte; empty otherwise
  std::string write_err;   // why a piece could not be written to the temporary file
};

std::string SizeText(int64_t bytes) {
  return bytes % (int64_t(1) << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string Of(const Progress& p) {
  return p.total >= 0 ? std::to_string(p.got) + " of " + std::to_string(p.total) : std::to_string(p.got);
}

// Empties the temporary file so that the download starts over from byte 0, once; false with
// `err` when it started over already, or when the file could not be emptied (`*local` set).
bool StartOver(outfile::File* out, Progress* p, const std::string& cause, std::string* err, bool* local) {
  if (p->started_over) {
    *err = "the download cannot be resumed: " + cause;
    return false;
  }
  Infof("download starts over at byte 0 after %s bytes (%s)", Of(*p), cause);
  if (!outfile::Restart(out, err)) {
    *local = true;
    return false;
  }
  *p = Progress{};
  p->started_over = true;
  return true;
}

// Takes the head of a reply at its first body piece (or at its end when it had none): whether
// its bytes belong at `p->got`. A whole file sent again empties the temporary file, once.
bool TakeHead(const http::Head& h, int64_t asked_from, outfile::File* out, Progress* p, Seen* s) {
  if (h.code == 200) {
    // The server ignores ranges, or the file changed since the first reply.
    if (asked_from > 0 && !StartOver(out, p, "the server sent the whole file again", &s->refused, &s->local))
      return false;
    p->total = h.content_length;
    p->validator = !h.etag.empty() ? h.etag : h.last_modified;
    return true;
  }
  if (h.range_first != asked_from || (p->total >= 0 && h.range_total >= 0 && h.range_total != p->total)) {
    s->start_over = "the server sent another part of the file";
    return false;
  }
  if (p->total < 0) p->total = h.range_total;
  return true;
}

// The request for the file from byte `from` on; a resumed one names the reply it continues.
http::Request Ask(const std::string& url, int64_t from, const Progress& p) {
  http::Request req = api::Download(url);
  if (g_stall_seconds > 0) req.stall_seconds = g_stall_seconds;
  // Only the body of the reply that is the file goes to the temporary file.
  req.sink_code = 200;
  if (from > 0) {
    req.headers.push_back("Range: bytes=" + std::to_string(from) + "-");
    // A file that changed since the first reply comes back whole instead of its rest.
    if (!p.validator.empty()) req.headers.push_back("If-Range: " + p.validator);
    req.sink_code_also = 206;
  }
  return req;
}

// Takes one body piece of the reply to a request from byte `from`: its head checked at the
// first piece, nothing written past a declared length or `max_bytes`. False stops the reply.
bool TakePiece(const http::Head& head, int64_t from, int64_t max_bytes, std::string_view piece, outfile::File* out,
               Progress* p, Seen* seen) {
  if (seen->first) {
    seen->first = false;
    if (!TakeHead(head, from, out, p, seen)) return false;
  }
  const int64_t n = int64_t(piece.size());
  if (head.content_length >= 0 && seen->bytes + n > head.content_length) {
    seen->refused = "the reply is longer than the " + std::to_string(head.content_length) + " bytes it declared";
    return false;
  }
  if ((p->total >= 0 && p->got + n > p->total) || (max_bytes >= 0 && p->got + n > max_bytes)) {
    seen->refused = p->total >= 0 && p->got + n > p->total
                        ? "the reply is longer than the " + std::to_string(p->total) + " bytes of the file"
                        : "the reply is larger than " + SizeText(max_bytes);
    return false;
  }
  if (!outfile::Write(out, piece, &seen->write_err)) return false;
  seen->bytes += n;
  p->got += n;
  return true;
}

// What the finished request from byte `from` leaves to do (`ok` and `e` from the transport);
// with `err` and `side` for a failure.
Next Judge(const http::Request& req, const http::Response& resp, bool ok, const std::string& e, int64_t from,
           outfile::File* out, Progress* p, Seen* seen, std::string* cause, std::string* err, Failure* side) {
  *side = Failure::kRemote;
  if (!seen->write_err.empty()) {
    *side = Failure::kLocal;
    *err = seen->write_err;
    clientlog::Error("Write file failed", *err);
    return Next::kFail;
  }
  if (!seen->refused.empty()) {
    *err = seen->refused;
    if (seen->local) {
      *side = Failure::kLocal;
      clientlog::Error("Write file failed", *err);
    }
    return Next::kFail;
  }
  const bool accepted = resp.code == 200 || (from > 0 && resp.code == 206);
  // A reply without a body piece is checked here, as its first piece would have been.
  if (ok && seen->first && accepted && from > 0) (void)TakeHead(resp.head, from, out, p, seen);
  if (!seen->start_over.empty()) {
    *cause = seen->start_over;
    return Next::kStartOver;
  }
  if (resp.code == 416 && from > 0) {
    *cause = "the server cannot send the rest (" + resp.status_line + ")";
    return Next::kStartOver;
  }
  if (resp.code != 0 && !accepted) {
    *err = "response code: " + resp.status_line;
    return Next::kFail;
  }
  if (ok && (p->total < 0 || p->got >= p->total)) return Next::kCommit;
  if (ok) {
    *cause = "the reply ended early";
    return Next::kResume;
  }
  // The file may have arrived whole although the connection broke after it.
  if (p->total >= 0 && p->got == p->total) return Next::kCommit;
  *err = e;
  *cause = resp.stalled ? "nothing received for " + std::to_string(req.stall_seconds) + " s" : e;
  // A failure with no byte of the file yet is the failure it always was, unless the server went silent.
  if (p->got == 0 && !resp.stalled) {
    if (resp.cut) clientlog::Error("read response body error", *err);
    return Next::kFail;
  }
  return Next::kResume;
}

// One request for the file from byte `p->got` on; what to do next, with `err` and `side` for a
// failure; `brought` tells whether the reply gave any byte of the file.
Next Request(const std::string& url, outfile::File* out, int64_t max_bytes, Progress* p, std::string* cause,
             std::string* err, Failure* side, bool* brought) {
  const int64_t from = p->got;
  http::Request req = Ask(url, from, *p);
  http::Response resp;
  Seen seen;
  req.sink = [&](const char* data, size_t size) {
    return TakePiece(resp.head, from, max_bytes, std::string_view(data, size), out, p, &seen);
  };
  std::string e;
  bool ok = http::Perform(req, &resp, &e);
  *brought = seen.bytes > 0;
  return Judge(req, resp, ok, e, from, out, p, &seen, cause, err, side);
}

}  // namespace

std::string chooseMirrors(const api::PackData& d, bool mirror) {
  if (mirror) return d.BackupURL;
  return utils::JoinHostPath(d.Host, d.URL);
}

bool FetchFile(const api::PackData& d, const std::string& output, bool mirror, std::string* err, Failure* where) {
  return FetchFileAndCheck(chooseMirrors(d, mirror), d.MD5, output, err, where);
}

bool FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output, std::string* err,
                       Failure* where, int64_t max_bytes) {
  Failure ignored;
  Failure& side = where != nullptr ? *where : ignored;
  side = Failure::kLocal;
  // The body goes to a temporary file and replaces the output only once verified,
  // so a broken or wrong download never damages what is already there.
  outfile::File out;
  if (!outfile::Open(output, &out, err)) return false;
  Progress p;
  int idle = 0;
  for (;;) {
    std::string cause;
    bool brought = false;
    Next next = Request(url, &out, max_bytes, &p, &cause, err, &side, &brought);
    if (next == Next::kFail) return false;
    if (next == Next::kCommit) break;
    if (next == Next::kStartOver) {
      bool local = false;
      if (!StartOver(&out, &p, cause, err, &local)) {
        if (local) {
          side = Failure::kLocal;
          clientlog::Error("Write file failed", *err);
        }
        return false;
      }
      idle = 0;
      continue;
    }
    // Resume: at once while requests bring bytes, after a growing pause while they do not.
    idle = brought ? 0 : idle + 1;
    if (idle >= kIdleRequests) {
      clientlog::Error("read response body error", *err);
      return false;
    }
    Infof("download cut at %s bytes (%s), asking for the rest", Of(p), cause);
    if (idle > 0) utils::SleepSeconds(int64_t(1) << (idle - 1));
  }
  if (outfile::Commit(&out, md5, err)) {
    side = Failure::kNone;
    return true;
  }
  // A wrong digest is the file's fault; anything else failed in writing or placing it here.
  side = out.mismatch ? Failure::kRemote : Failure::kLocal;
  return false;
}

bool FetchTaskFile(const options::Options& E, api::PackData rec, std::string* err, Failure* where) {
  const std::string marker = std::string("//") + utils::kDefaultHost;
  if (rec.Host.find(marker) != std::string::npos && !E.Direct) {
    // The default service may offer a mirror copy a little after the task completes.
    for (int i = 0; i < api::kMirrorQueries && rec.BackupURL.empty(); ++i) {
      utils::SleepSeconds(api::kPollSeconds);
      api::PackData next;
      if (!poller::GetPackData(E.URL, E.TaskID, E.Akey, &next, err)) {
        // Keep the report we have: it still names the file server.
        Debugf("check file url failed, %s", *err);
        continue;
      }
      rec = next;
      Debugf("check file url, %+v\n", api::ToText(rec));
    }
    if (!rec.BackupURL.empty()) {
      if (FetchFile(rec, E.Output, true, err, where)) return true;
      Debugf("download from mirror failed, %s\ntrying fetch from file server\n", *err);
    }
  }
  return FetchFile(rec, E.Output, false, err, where);
}

void SetStallSecondsForTests(long seconds) { g_stall_seconds = seconds; }

void ReportSaved(const std::string& output) { Infof("Done, file saved at %s \n", utils::AbsPath(output)); }

}  // namespace fetch
