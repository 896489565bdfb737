// The download of a task's file: the choice of address, the mirror wait and the verified fetch.
#pragma once

#include <cstdint>
#include <string>

#include "api/api.h"
#include "options/options.h"

namespace fetch {

/// Where a fetch failed: the run treats a failure on this side apart from the service's.
enum class Failure {
  kNone,    ///< no failure
  kRemote,  ///< no usable reply: the file server's error, a broken transfer, a digest mismatch
  kLocal,   ///< the output could not be created, written or put in place
};

/// The download address: the mirror as given, or Host and URL joined by one "/".
std::string chooseMirrors(const api::PackData& d, bool mirror);
/// Fetches one task's file from the mirror or the file server and checks it; `where` (when
/// given) says which side a failure was on.
bool FetchFile(const api::PackData& d, const std::string& output, bool mirror, std::string* err,
               Failure* where = nullptr);
/// Fetches `url` into a temporary file (see outfile) while digesting it, and puts it in place of
/// `output` only when the digest equals `md5`; an existing output is never damaged. A transfer
/// that is cut, runs out of time or stalls after bytes arrived is resumed from where it stopped
/// (Range, If-Range), while requests make progress; a reply longer than it declared, or than
/// `max_bytes` (when >= 0), fails it. `where` (when given) says which side a failure was on.
bool FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output,
                       std::string* err, Failure* where = nullptr, int64_t max_bytes = -1);
/// Fetches the completed task `rec` into `E.Output`: from the default service's mirror when it
/// offers one within a few queries (unless `E.Direct`), else from the file server; false with
/// `err`, and `where` (when given) says which side the last try failed on.
bool FetchTaskFile(const options::Options& E, api::PackData rec, std::string* err, Failure* where = nullptr);
/// Test-only: the stall limit, in seconds, of the downloads that follow; 0 restores the program's.
void SetStallSecondsForTests(long seconds);
/// Logs where the verified file now lies: "Done, file saved at <absolute path> ".
void ReportSaved(const std::string& output);

}  // namespace fetch
