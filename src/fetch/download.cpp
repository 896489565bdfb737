// The download's rules over its requests: what a finished request leaves to do (commit, resume,
// start over or fail), the pauses, the idle requests and the time budget that end it, and the
// lines that say so. How one reply is taken in is in reply.cpp.
#include "fetch/download.h"

#include <algorithm>
#include <utility>

#include "clientlog/log.h"
#include "fetch/reply.h"

using clientlog::Infof;

namespace fetch {

namespace {

utils::Unexpected<Failure> Remote(std::string text) { return utils::Unexpected(Failure{Side::kRemote, std::move(text)}); }

// A failure on this side, with its line.
utils::Unexpected<Failure> Local(std::string text) {
  clientlog::Error("Write file failed", text);
  return utils::Unexpected(Failure{Side::kLocal, std::move(text)});
}

// The download is given up: the line, then the failure.
utils::Unexpected<Failure> GiveUp(std::string text) {
  clientlog::Error("read response body error", text);
  return Remote(std::move(text));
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
  // A front that answers for a backend being restarted: the rest is asked for again, after a pause.
  if (resp.code >= 500 && resp.code <= 599 && x->from > 0)
    return Step{Next::kResume, "the server answered " + resp.status_line, "response code: " + resp.status_line, false};
  if (resp.code != 0 && !accepted) return Remote("response code: " + resp.status_line);
  const Reached& p = d->reached;
  const bool progress = in.bytes >= kFloorBytes;
  if (x->ok && (p.total < 0 || p.got >= p.total)) return Step{};
  if (x->ok) return Step{Next::kResume, "the reply ended early", "the reply ended early", progress};
  // The file may have arrived whole although the connection broke after it.
  if (p.total >= 0 && p.got == p.total) return Step{};
  // A request that reached no server fails as it always did; a reply that broke off, even before
  // its first byte, or went silent, is a cut like any other.
  if (p.got == 0 && !resp.stalled && !resp.broke) return Remote(x->error);
  std::string cause = resp.stalled ? "nothing received for " + std::to_string(x->req.stall_seconds) + " s" : x->error;
  return Step{Next::kResume, std::move(cause), x->error, progress};
}

// The line of a cut: each of the first kCutLines, then at the 8th, 16th, 32nd, ... cut.
void ShowCut(const Download& d, const Step& s) {
  if (d.cuts <= kCutLines) {
    Infof("download cut at %s bytes (%s), asking for the rest", Of(d.reached), s.cause);
  } else if ((d.cuts & (d.cuts - 1)) == 0) {
    Infof("download cut at %s bytes (%s), asking for the rest (cut %d times so far; the next line at cut %d)",
          Of(d.reached), s.cause, d.cuts, 2 * d.cuts);
  }
}

}  // namespace

std::string Of(const Reached& p) {
  return p.total >= 0 ? std::to_string(p.got) + " of " + std::to_string(p.total) : std::to_string(p.got);
}

int64_t BudgetSeconds(const Download& d) {
  return kBudgetSeconds + std::max<int64_t>(d.declared, 0) / kBudgetBytesPerSecond;
}

Result<> StartOver(Download* d, const std::string& cause) {
  if (d->reached.started_over) return Remote("the download cannot be resumed: " + cause);
  Infof("download starts over at byte 0 after %s bytes (%s)", Of(d->reached), cause);
  std::string err;
  if (!outfile::Restart(&d->out, &err)) return utils::Unexpected(Failure{Side::kLocal, err});
  d->reached = Reached{};
  d->reached.started_over = true;
  return {};
}

Result<> Open(Download* d, const std::string& output) {
  std::string err;
  if (!outfile::Open(output, &d->out, &err)) return utils::Unexpected(Failure{Side::kLocal, err});
  d->started = d->limits.clock.now();
  return {};
}

Result<Step> Ask(Download* d) {
  // No request outlasts the download's budget, whatever its server does.
  const int64_t left = BudgetSeconds(*d) - (d->limits.clock.now() - d->started);
  if (left <= 0) {
    return GiveUp("the download did not complete within its time budget of " + std::to_string(BudgetSeconds(*d)) +
                  " s, at " + Of(d->reached) + " bytes");
  }
  Exchange x;
  x.from = d->reached.got;
  x.req = RequestFrom(*d, x.from, long(std::min<int64_t>(api::kDownloadTimeout, left)));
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
  // Resume: at once after progress, after a growing pause after idle requests.
  if (s.progress) {
    d->idle = 0;
  } else {
    ++d->idle;
    ++d->idle_total;
  }
  if (d->idle >= kIdleRequests) return GiveUp(s.error);
  if (d->idle_total >= kIdleTotal) {
    return GiveUp(std::to_string(kIdleTotal) + " requests brought less than " +
                  std::to_string(kFloorBytes >> 10) + " KiB each, at " + Of(d->reached) + " bytes: " + s.error);
  }
  ++d->cuts;
  ShowCut(*d, s);
  if (d->idle > 0) d->limits.clock.sleep(int64_t(1) << (d->idle - 1));
  return {};
}

Result<> Finish(Download* d, const std::string& md5) {
  std::string err;
  if (outfile::Commit(&d->out, md5, &err)) return {};
  // A wrong digest is the file's fault; anything else failed in writing or placing it here.
  return utils::Unexpected(Failure{d->out.mismatch ? Side::kRemote : Side::kLocal, err});
}

}  // namespace fetch
