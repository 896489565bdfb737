// The service's state and its request rules, free of sockets: the HTTP layer feeds them plain values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rules/accounts.h"
#include "rules/formsink.h"
#include "rules/md5.h"
#include "rules/quota.h"
#include "rules/tasks.h"
#include "store/store.h"

namespace ls {

/// Settings fixed at start.
struct ServiceConfig {
  Accounts accounts;         ///< who may use the service
  int64_t daily_quota = 0;   ///< tasks per account and UTC day; 0: no limit
  int64_t task_seconds = 0;  ///< how long a task runs before it is complete
  int64_t key_polls = 0;     ///< not-ready answers before each ready key package
  bool mirror = false;       ///< report "backup_url" and serve /mirror/
  std::string base_url;      ///< own address, e.g. http://127.0.0.1:41234, where a request gives none
  std::string path_prefix;   ///< accepted in front of download paths, and reported in "host"; empty: none
  std::string data_dir;      ///< where uploads, results and key packages go
  int64_t max_age_s = 0;     ///< tasks and key packages older than this are removed; 0: kept
  uint64_t max_upload_bytes = 0;  ///< an upload's file beyond this is refused; 0: no limit
  uint64_t max_data_bytes = 0;    ///< stored tasks and key packages beyond this go, oldest first; 0: no cap
};

/// Everything the service knows; the members below `mu` are guarded by it.
struct Service {
  ServiceConfig config;                                    ///< fixed at start (its accounts: those of the start)
  std::function<int64_t()> now_ms;                         ///< wall clock, Unix milliseconds
  std::function<void(const std::string&)> log;             ///< takes one log line; may be empty
  std::mutex mu;                                           ///< guards the members below
  std::shared_ptr<const Accounts> accounts;                ///< who may use the service now
  std::map<std::string, Task> tasks;                       ///< by task ID
  std::map<std::string, KeyPackage> keys;                  ///< by package ID
  std::map<std::string, DailyCount> quota;                 ///< by access key
  std::map<std::string, int64_t> key_polls_seen;           ///< by access key
  int64_t storage_checked_ms = -1;                         ///< when the data directory was last tried
  std::string storage_error;                               ///< what that found; empty: writable
};

/// Makes a service over `config` with the system clock.
std::unique_ptr<Service> MakeService(ServiceConfig config);

/// The accounts in force now; a request keeps the ones it started with.
std::shared_ptr<const Accounts> AccountsNow(Service& service);

/// Puts `accounts` in force for the requests that start from now on.
void SetAccounts(Service& service, Accounts accounts);

/// Counts for the health endpoint.
struct Health {
  std::size_t tasks = 0;     ///< tasks kept
  std::size_t keys = 0;      ///< key packages kept
  std::size_t accounts = 0;  ///< accounts in force
  std::string storage_error;  ///< why the data directory cannot take a file now; empty: it can
};

/// The counts above, and whether a file can be written in the data directory, now.
Health HealthNow(Service& service);

/// Logs a storage failure (its path and the system's cause in `what`) as an error line.
void LogStorageError(Service& service, const std::string& what);

/// Takes up the tasks and key packages recorded in the data directory (removing partial ones).
Loaded RestoreStore(Service& service);

/// Forgets the tasks and key packages older than `max_age_s` and removes their files.
void ExpireOld(Service& service);

/// While the stored tasks and key packages take more than `max_data_bytes`, forgets the oldest
/// and removes their files.
void CapDataDir(Service& service);

/// An HTTP reply: status and JSON body.
struct Reply {
  int status = 200;     ///< HTTP status
  nlohmann::json body;  ///< always an object
};

/// {"success":false,"message":message} with `status`.
Reply Refusal(const std::string& message, int status = 200);

/// {"success":true,"data":data} with status 200.
Reply Success(nlohmann::json data);

/// The refusal for a result or key package that could not be stored.
inline constexpr const char* kCreateJobFailed = "create job failed";

/// The JSON text of a reply body; bytes that are not UTF-8 are replaced rather than thrown on.
std::string ReplyText(const Reply& reply);

/// The cached lookup for a JSON request body.
Reply CachedLookup(Service& service, std::string_view body);

/// The task status query for the decoded query values; addresses in the reply start with
/// `base_url`, the service's own address when that is empty.
Reply TaskStatus(Service& service, const std::multimap<std::string, std::string>& params,
                 const std::string& base_url = "");

/// The key package request for a received form; `body_ok` as in FinishUpload.
Reply GenKey(Service& service, FormSink& form, bool body_ok);

/// A stored file to send.
struct ServedFile {
  std::string path;   ///< on disk
  uint64_t size = 0;  ///< bytes
};

/// Finds the stored file a download path names; false (answer 404) for anything else.
bool ResolveDownload(Service& service, std::string_view path, ServedFile* file);

}  // namespace ls
