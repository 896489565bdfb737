// The task status query and the poller that waits for a task to complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "options/options.h"

namespace status {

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

/// One status query (retried once after 2 s when no reply arrives); false with `err`.
bool GetPackData(const std::string& url, const std::string& taskID, const std::string& akey,
                 PackData* out, std::string* err);
/// Polls until the task completes (true) or the clamped `E.Timeout` passes (false);
/// a failed query ends the process with status 16.
bool fetchProtectResult(options::Options& E, PackData* out);

}  // namespace status
