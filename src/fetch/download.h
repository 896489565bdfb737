// Inside the fetch module: one download and everything it owns (its temporary output with the
// digest queue, how far its requests got, its budget), with the download's rules: when a request
// resumes, starts over, pauses, and when the download gives up. Every rule and limit is here.
#pragma once

#include <cstdint>
#include <string>

#include "fetch/fetch.h"
#include "outfile/outfile.h"

namespace fetch {

/// A request makes progress when it adds at least this many bytes to the file (or ends it); one
/// that brings less (a trickle, an empty or broken reply, a 5xx to a resume) is idle.
constexpr int64_t kFloorBytes = int64_t(64) << 10;
/// Idle requests in a row before a download is given up; the pauses between them grow 1, 2, 4 s.
constexpr int kIdleRequests = 4;
/// Idle requests in all before a download is given up, however they are spread.
constexpr int kIdleTotal = 16;
/// The time budget of a whole download: this many seconds, ...
constexpr int64_t kBudgetSeconds = 3600;
/// ... and one second more for each this many bytes of the length the file's first reply declared.
constexpr int64_t kBudgetBytesPerSecond = int64_t(32) << 10;
/// A reply that declares no length stops before the temporary file's file system has less than
/// this free (or 1 % of its size, when that is more).
constexpr int64_t kReserveBytes = int64_t(64) << 20;
/// Cuts shown each with their line; after them, only the 8th, 16th, 32nd, ... cut has one.
constexpr int kCutLines = 4;

/// How far a download has got over its requests.
struct Reached {
  int64_t got = 0;            ///< bytes in the temporary file, in order from the first
  int64_t total = -1;         ///< the whole file's length, once a reply declared it
  std::string validator;      ///< the strong validator of the reply that sent the first byte, if any
  bool started_over = false;  ///< the temporary file was emptied once already
};

/// What a request that did not fail the download leaves to do.
enum class Next {
  kCommit,     ///< the file is whole: verify it and put it in place
  kResume,     ///< ask for the rest
  kStartOver,  ///< empty the file and ask for it from its first byte
};

/// The outcome of one request that did not fail the download; nothing of it outlives the next.
struct Step {
  Next next = Next::kCommit;  ///< what comes next
  std::string cause;          ///< why it resumes or starts over, for its line
  std::string error;          ///< what the download fails with should it give up after this request
  bool progress = false;      ///< the reply brought at least kFloorBytes (see there)
};

/// One download: the owner of its temporary output; the output is replaced only by Finish.
struct Download {
  std::string url;      ///< where the file is asked for
  Limits limits;        ///< its cap, stall limit and clock
  outfile::File out;    ///< the temporary file and its digest
  Reached reached;      ///< how far the requests got
  int64_t started = 0;  ///< when its first request went out, on `limits.clock`
  int64_t declared = -1;  ///< the file's length as first declared, kept through a start-over (the budget's)
  int idle = 0;         ///< idle requests in a row
  int idle_total = 0;   ///< idle requests in all
  int cuts = 0;         ///< requests that were followed by a request for the rest
};

/// Makes the temporary file for `output` (logged when it fails; a local failure).
Result<> Open(Download* d, const std::string& output);
/// Sends one request for the file from `d->reached.got` on, within what is left of the time
/// budget, and takes its reply into the file; the failure ends the download.
Result<Step> Ask(Download* d);
/// The rules after a request: a start-over empties the file, once; a resume goes on at once
/// after progress, after a pause of 1, 2, 4 s after idle requests, and gives up after
/// kIdleRequests of them in a row or kIdleTotal in all (with the last request's error), or
/// when the time budget is spent.
Result<> Follow(Download* d, const Step& s);
/// Verifies the whole file against `md5` and puts it in place (a mismatch is the remote side's).
Result<> Finish(Download* d, const std::string& md5);
/// The time budget of `d` in seconds: kBudgetSeconds plus the declared length's share.
int64_t BudgetSeconds(const Download& d);
/// Empties the temporary file so that the download starts over from byte 0, once; the failure
/// (not logged) when it started over already, or when the file could not be emptied (local).
Result<> StartOver(Download* d, const std::string& cause);
/// "N of T" bytes, or "N" while the length is not known, for the lines.
std::string Of(const Reached& p);

}  // namespace fetch
