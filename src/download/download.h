// The cached lookup, the task status query and poller, and the download with its check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "options/options.h"

namespace download {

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

/// The record with its field names: {TaskID:t1 Status:100 URL:/p Message:m Host:h BackupURL: MD5:x}.
std::string ToText(const PackData& d);
/// Decodes a reply by the service's rules; false with `err` when it is not a valid envelope.
bool DecodePackResponse(std::string_view body, PackResponse* out, std::string* err);

/// The exact cached-lookup body for these values (sorted keys, escapes, final line feed).
std::string CachedLookupBody(const std::string& akey, const std::string& lib, const std::string& md5,
                             const std::string& shellType, const std::string& shellVersion,
                             const std::string& sign, const std::string& timestamp);
/// Asks for an earlier result of the same file and settings. True with the task ID (empty when
/// none or when the request failed); false with `err` when the input or its signature failed.
bool GetCachedTaskID(const options::Options& E, std::string* taskID, std::string* err);

/// One status query (retried once after 2 s when no reply arrives); false with `err`.
bool GetPackData(const std::string& url, const std::string& taskID, const std::string& akey,
                 PackData* out, std::string* err);
/// Polls until the task completes (true) or the clamped `E.Timeout` passes (false);
/// a failed query ends the process with status 16.
bool fetchProtectResult(options::Options& E, PackData* out);

/// The download address: the mirror as given, or Host and URL joined by one "/".
std::string chooseMirrors(const PackData& d, bool mirror);
/// Fetches one task's file from the mirror or the file server and checks it.
bool FetchFile(const PackData& d, const std::string& output, bool mirror, std::string* err);
/// Fetches `url` into a temporary file beside `output` while digesting it, and renames it over
/// `output` only when the digest equals `md5`; an existing output is never damaged.
bool FetchFileAndCheck(const std::string& url, const std::string& md5, const std::string& output,
                       std::string* err);
/// The download step for `E.TaskID`: poll, choose the address, fetch, check, report.
bool DoDownload(options::Options& E);

}  // namespace download
