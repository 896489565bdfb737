// The download of a task's file: the choice of address, the mirror wait and the verified fetch.
#pragma once

#include <cstdint>
#include "utils/expected.h"
#include <string>

#include "api/api.h"
#include "options/options.h"
#include "utils/utils.h"

namespace fetch {

/// Which side a download failed on: the run treats a failure on this side apart from the service's.
enum class Side {
  kRemote,  ///< no usable reply: the file server's error, a broken transfer, a digest mismatch
  kLocal,   ///< the output could not be created, written or put in place
};

/// Why a download failed: the side, and the text the run reports it with.
struct Failure {
  Side side = Side::kRemote;  ///< where it failed
  std::string text;           ///< what failed, as the closing line says it
};

/// The outcome of a download or of one of its steps: the value, or why it failed.
template <typename T = void>
using Result = utils::Expected<T, Failure>;

/// What a download may take and how it waits: handed to it, so that a test passes its own.
struct Limits {
  int64_t max_bytes = -1;                   ///< the most the file may hold; -1: no cap but its declared length
  long stall_seconds = api::kStallSeconds;  ///< a request that receives nothing for this long is cut
  int64_t reserve_bytes = -1;               ///< free space a reply without a length must leave; -1: the rule's
  utils::Clock clock;                       ///< the pauses between requests and of the mirror wait
};

/// The download address: the mirror as given, or Host and URL joined by one "/".
std::string chooseMirrors(const api::PackData& d, bool mirror);
/// Fetches one task's file from the mirror or the file server and checks it.
Result<> FetchFile(const api::PackData& d, const std::string& output, bool mirror, const Limits& limits = {});
/// Fetches `url` into a temporary file (see outfile) while digesting it, and puts it in place of
/// `output` only when the digest equals `md5`; an existing output is never damaged. A transfer
/// that is cut, runs out of time or stalls after bytes arrived is resumed from where it stopped
/// (Range, If-Range), while requests make progress; a reply longer than it declared, or than
/// `limits.max_bytes`, fails it. The rules of resuming live in download.h.
Result<> FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output,
                           const Limits& limits = {});
/// Fetches the completed task `rec` into `E.Output`: from the default service's mirror when it
/// offers one within a few queries (unless `E.Direct`), else from the file server; the failure
/// of the last try otherwise.
Result<> FetchTaskFile(const options::Options& E, api::PackData rec, const Limits& limits = {});
/// Logs where the verified file now lies: "Done, file saved at <absolute path> ".
void ReportSaved(const std::string& output);

}  // namespace fetch
