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

#include "accounts.h"
#include "bgwriter.h"
#include "md5.h"
#include "quota.h"
#include "store.h"
#include "tasks.h"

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
};

/// Everything the service knows; the maps are guarded by `mu`.
struct Service {
  ServiceConfig config;                                    ///< fixed at start
  std::function<int64_t()> now_ms;                         ///< wall clock, Unix milliseconds
  std::mutex mu;                                           ///< guards the maps below
  std::map<std::string, Task> tasks;                       ///< by task ID
  std::map<std::string, KeyPackage> keys;                  ///< by package ID
  std::map<std::string, DailyCount> quota;                 ///< by access key
  std::map<std::string, int64_t> key_polls_seen;           ///< by access key
};

/// Makes a service over `config` with the system clock.
std::unique_ptr<Service> MakeService(ServiceConfig config);

/// Takes up the tasks and key packages recorded in the data directory (removing partial ones).
Loaded RestoreStore(Service& service);

/// Forgets the tasks and key packages older than `max_age_s` and removes their files.
void ExpireOld(Service& service);

/// An HTTP reply: status and JSON body.
struct Reply {
  int status = 200;     ///< HTTP status
  nlohmann::json body;  ///< always an object
};

/// {"success":false,"message":message} with `status`.
Reply Refusal(const std::string& message, int status = 200);

/// The JSON text of a reply body; bytes that are not UTF-8 are replaced rather than thrown on.
std::string ReplyText(const Reply& reply);

/// A multipart form as it streams in: text fields in memory, the "file" part to disk.
struct FormSink {
  std::string file_path;                       ///< where a "file" part goes; empty: it is a text field
  std::map<std::string, std::string> fields;   ///< text fields
  std::string error;                           ///< first problem with the form; set: refused with 400
  const Accounts* accounts = nullptr;          ///< set: an unknown "akey" is refused once the field ends
  uint64_t max_file_bytes = 0;                 ///< > 0: a file part beyond this many bytes is refused
  std::string refusal;                         ///< the service's refusal, found while the form arrived;
                                               ///< set: nothing more is stored and what was is removed
  bool file_seen = false;                      ///< a "file" part arrived
  bool file_failed = false;                    ///< writing the "file" part failed
  std::string file_name;                       ///< the file part's file name, as sent
  uint64_t file_size = 0;                      ///< bytes of the file part
  std::string file_md5;                        ///< MD5 hex of the file part, after FormFinish
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};  ///< open while the part arrives
  std::unique_ptr<PrefixMd5> md5;              ///< digest of the file part as written
  std::unique_ptr<BackgroundWriter> writer;    ///< writes `file` and feeds `md5`; goes before them
  std::string current;                         ///< name of the part being received
  bool in_file = false;                        ///< the part being received goes to disk
};

/// Starts a new part; always true so the rest of the body is read (problems are kept in `error`).
bool FormPartHeader(FormSink& form, const std::string& name, const std::string& filename);
/// Takes bytes of the current part; always true, as above.
bool FormPartData(FormSink& form, const char* data, std::size_t n);
/// Closes the file part and finishes its digest.
void FormFinish(FormSink& form);

/// Where an upload in progress keeps its files.
struct UploadSlot {
  std::string id;   ///< the task ID it will get
  std::string dir;  ///< its directory under the data directory
};

/// Makes a task ID and directory for an upload and points `form` at its input file, with the
/// account check and the size limit; false when the directory cannot be made.
bool BeginUpload(Service& service, UploadSlot* slot, FormSink& form);

/// Checks a received upload, protects the file and records the task; `body_ok` false when the body
/// could not be read to its end. Removes the slot's directory when no task is made.
Reply FinishUpload(Service& service, const UploadSlot& slot, FormSink& form, bool body_ok);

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
