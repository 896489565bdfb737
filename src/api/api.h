// The service's interface: each exchange's request (address, method, signed fields, time limit)
// and its reply with the decoding, as plain values. No sockets here: the job modules send what
// these functions build through http and decide what each reply means for the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "options/options.h"

namespace api {

/// Seconds between two questions to the service: the pollers and the mirror wait.
constexpr int64_t kPollSeconds = 5;
/// The longest wait for a task (-t is held to [kPollSeconds, kMaxWaitSeconds]).
constexpr int64_t kMaxWaitSeconds = 43200;
/// Time limit of one status query, in seconds.
constexpr long kStatusTimeout = 3600;
/// Time limit of one download, in seconds.
constexpr long kDownloadTimeout = 600;
/// A download that receives nothing for this many seconds has stalled and is cut.
constexpr long kStallSeconds = 60;

/// Text fields of a form, in the order they are sent.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// The service's report on one task.
struct PackData {
  std::string TaskID;     ///< "task_id"
  int64_t Status = 0;     ///< "status": 0 running, 100 complete, else failed
  std::string URL;        ///< "url": path on the file server
  std::string Message;    ///< "message"
  std::string Host;       ///< "host": file server base address
  std::string BackupURL;  ///< "backup_url": complete mirror address, may be empty
  std::string MD5;        ///< "md5": expected digest of the protected file
};

/// Reply envelope of the status query and the cached lookup.
struct PackResponse {
  bool Success = false;
  int64_t Stime = 0;
  std::string Rid;
  PackData Data;
  std::string Message;
};

/// Reply envelope of the upload and of the key package request.
struct ApkServerResponse {
  bool Success = false;
  int64_t Stime = 0;
  std::string Rid;
  std::string Message;
  int64_t Code = 0;
  std::map<std::string, std::string> Data;  ///< "data"; empty when absent or null
};

/// The record with its field names: {TaskID:t1 Status:100 URL:/p Message:m Host:h BackupURL: MD5:x}.
std::string ToText(const PackData& d);
/// Decodes a status or cached-lookup reply by the service's rules; false with `err` when it is
/// not a valid envelope.
bool DecodePackResponse(std::string_view body, PackResponse* out, std::string* err);
/// Decodes an upload or key package reply by the same rules.
bool DecodeApkServerResponse(std::string_view body, ApkServerResponse* out, std::string* err);

/// The exact cached-lookup body for these values (sorted keys, escapes, final line feed).
std::string CachedLookupBody(const std::string& akey, const std::string& lib, const std::string& md5,
                             const std::string& shellType, const std::string& shellVersion,
                             const std::string& sign, const std::string& timestamp);
/// The cached lookup: `body` (CachedLookupBody, which must outlive the request) posted as JSON,
/// with no time limit.
http::Request CachedLookup(const std::string& base, std::string_view body);

/// The upload, limited by `timeout` seconds (none when not positive); the caller adds the
/// multipart form: the file part "file", then UploadFields, under `contentType`.
http::Request Upload(const std::string& base, const std::string& runTag, int64_t timeout,
                     const std::string& contentType);
/// The upload's text fields: the signed fields, then "configID".
Fields UploadFields(const options::Options& E, const std::string& sign, const std::string& timestamp);

/// The key package request with the form `body` (KeyPackageFields, which must outlive the
/// request) under `contentType`, limited like the upload.
http::Request KeyPackage(const std::string& base, const std::string& runTag, int64_t timeout,
                         const std::string& contentType, std::string_view body);
/// The key package request's text fields: the signed fields alone.
Fields KeyPackageFields(const options::Options& E, const std::string& sign, const std::string& timestamp);

/// The status query of `taskID`, its values escaped so they cannot add or change query keys.
http::Request StatusQuery(const std::string& base, const std::string& taskID, const std::string& akey);

/// The download of a task's file or key archive from `url`, with the bytes a URL may not hold
/// percent-encoded (http::EncodeURL).
http::Request Download(const std::string& url);

}  // namespace api
