// Inside the fetch module: one download and everything it owns (its temporary output with the
// digest queue, how far its requests got, its run of idle requests), with the download's rules:
// when a request resumes, starts over, pauses, and when the download gives up.
#pragma once

#include <cstdint>
#include <string>

#include "fetch/fetch.h"
#include "outfile/outfile.h"

namespace fetch {

/// Requests in a row that bring no byte before a download is given up; the pauses between them
/// grow 1, 2, 4 s.
constexpr int kIdleRequests = 4;

/// How far a download has got over its requests.
struct Reached {
  int64_t got = 0;            ///< bytes in the temporary file, in order from the first
  int64_t total = -1;         ///< the whole file's length, once a reply declared it
  std::string validator;      ///< ETag, else Last-Modified, of the reply that sent the first byte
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
  bool brought = false;       ///< the reply gave bytes of the file
};

/// One download: the owner of its temporary output; the output is replaced only by Finish.
struct Download {
  std::string url;     ///< where the file is asked for
  Limits limits;       ///< its cap, stall limit and clock
  outfile::File out;   ///< the temporary file and its digest
  Reached reached;     ///< how far the requests got
  int idle = 0;        ///< requests in a row that brought no byte
};

/// Makes the temporary file for `output` (logged when it fails; a local failure).
Result<> Open(Download* d, const std::string& output);
/// Sends one request for the file from `d->reached.got` on and takes its reply into the file;
/// the failure ends the download.
Result<Step> Ask(Download* d);
/// The rules after a request: a start-over empties the file, once; a resume goes on at once while
/// requests bring bytes, after a pause of 1, 2, 4 s while they do not, and gives up after
/// kIdleRequests of them with the last request's error.
Result<> Follow(Download* d, const Step& s);
/// Verifies the whole file against `md5` and puts it in place (a mismatch is the remote side's).
Result<> Finish(Download* d, const std::string& md5);

}  // namespace fetch
