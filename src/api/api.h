// The service's interface: each exchange's request (address, method, signed fields, time
// limit), how it is sent and when its reply is accepted, and the typed replies with their
// decoding. The job modules say in which order the exchanges happen and what each outcome
// means for the run; http moves the bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exitcode/exitcode.h"
#include "form/form.h"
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
/// Status queries, kPollSeconds apart, while the default service may still name a mirror copy.
constexpr int kMirrorQueries = 5;
/// The name of the upload form's file part.
constexpr std::string_view kUploadFilePart = "file";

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

/// The key package reply's "data" as a record; a member that is absent reads as empty.
struct KeyPackageData {
  std::string task_id;  ///< "taskId": empty while the package is not ready
  std::string key;      ///< "key": the key shown to the user
  std::string path;     ///< "path": the key archive's path on the service
  std::string md5;      ///< "md5": the key archive's expected digest
};

/// The record with its field names: {TaskID:t1 Status:100 URL:/p Message:m Host:h BackupURL: MD5:x}.
std::string ToText(const PackData& d);
/// Decodes a status or cached-lookup reply by the service's rules; false with `err` when it is
/// not a valid envelope.
bool DecodePackResponse(std::string_view body, PackResponse* out, std::string* err);
/// Decodes an upload or key package reply by the same rules.
bool DecodeApkServerResponse(std::string_view body, ApkServerResponse* out, std::string* err);
/// The task ID an upload reply names in its "data" ("taskId"); empty when absent.
std::string TaskIdOf(const ApkServerResponse& reply);
/// The key package record of a key package reply's "data".
KeyPackageData KeyPackageOf(const ApkServerResponse& reply);
/// The notice a task report calls for: once the service says it took the upload in ("post
/// success"), the line saying the files passed its check and the task goes on; empty otherwise.
std::string_view NoticeOf(const PackData& d);

/// Sends `req` through http::Perform and reads the reply: true when there is a reply to judge,
/// a complete one or one that broke off after a whole JSON answer. False with `err`, the
/// transport's own error (a time limit that struck once the reply had begun included), when
/// none came.
bool Send(const http::Request& req, http::Response* resp, std::string* err);
/// Reads the reply to an upload or key package request: true with the envelope when the service
/// accepted the request. The reply is shown in the debug log; failures are logged; a known
/// refusal sets `stop`.
bool Accepted(const http::Response& resp, ApkServerResponse* reply, exitcode::Stop* stop);
/// Reads the reply to a status query: true with the envelope when the service reports the task
/// running (0) or complete (100). False with `err` otherwise: the HTTP status line for a code
/// other than 200 or 400, the decoding error, the service's message (a 400, or no success), or
/// "status:[N], message:M" for a failed task. The reply is shown in the debug log; a reply that
/// does not decode and one without success are logged as errors.
bool StatusAccepted(const http::Response& resp, PackResponse* reply, std::string* err);
/// Reads the reply to a cached lookup: true with the envelope when the service names an earlier
/// task (a 200 that decodes with success and a task ID). A reply that does not decode is shown in
/// the debug log.
bool CachedLookupAccepted(const http::Response& resp, PackResponse* reply);
/// Writes text fields into the form in their order.
void WriteFields(form::Writer& w, const Fields& fields);

/// The exact cached-lookup body for these values (sorted keys, escapes, final line feed).
std::string CachedLookupBody(const std::string& akey, const std::string& lib, const std::string& md5,
                             const std::string& shell_type, const std::string& shell_version,
                             const std::string& sign, const std::string& timestamp);
/// The cached lookup: `body` (CachedLookupBody, which must outlive the request) posted as JSON,
/// with no time limit.
http::Request CachedLookup(const std::string& base, std::string_view body);

/// The upload, limited by `timeout` seconds (none when not positive); the caller adds the
/// multipart form: the file part kUploadFilePart, then UploadFields, under `content_type`.
http::Request Upload(const std::string& base, const std::string& run_tag, int64_t timeout,
                     const std::string& content_type);
/// The upload's text fields: the signed fields, then "configID".
Fields UploadFields(const options::Options& E, const std::string& sign, const std::string& timestamp);

/// The key package request with the form `body` (KeyPackageFields, which must outlive the
/// request) under `content_type`, limited like the upload.
http::Request KeyPackage(const std::string& base, const std::string& run_tag, int64_t timeout,
                         const std::string& content_type, std::string_view body);
/// The key package request's text fields: the signed fields alone.
Fields KeyPackageFields(const options::Options& E, const std::string& sign, const std::string& timestamp);

/// The status query of `task_id`, its values escaped so they cannot add or change query keys.
http::Request StatusQuery(const std::string& base, const std::string& task_id, const std::string& akey);

/// The download of a task's file or key archive from `url`, with the bytes a URL may not hold
/// percent-encoded (http::EncodeURL).
http::Request Download(const std::string& url);

}  // namespace api
