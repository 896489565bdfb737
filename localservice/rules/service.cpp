// The service's state and its request rules other than uploads, free of sockets: accounts, counts,
// records taken up at start and expired, replies, the cached lookup, the task status, key packages
// and the files a download may name.
#include "rules/service.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rules/fields.h"
#include "rules/paths.h"
#include "store/datadir.h"
#include "store/zipedit.h"

namespace fs = std::filesystem;

namespace ls {

std::unique_ptr<Service> MakeService(ServiceConfig config) {
  auto service = std::make_unique<Service>();
  service->config = std::move(config);
  service->accounts = std::make_shared<const Accounts>(service->config.accounts);
  service->now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return service;
}

std::shared_ptr<const Accounts> AccountsNow(Service& service) {
  std::lock_guard lock(service.mu);
  return service.accounts;
}

void SetAccounts(Service& service, Accounts accounts) {
  auto fresh = std::make_shared<const Accounts>(std::move(accounts));
  std::lock_guard lock(service.mu);
  service.accounts = std::move(fresh);
}

Health HealthNow(Service& service) {
  // The data directory is tried at most once a second, however often monitoring asks.
  const int64_t now = service.now_ms();
  bool check = false;
  {
    std::lock_guard lock(service.mu);
    check = service.storage_checked_ms < 0 || now - service.storage_checked_ms >= 1000 || now < service.storage_checked_ms;
    if (check) service.storage_checked_ms = now;
  }
  if (check) {
    std::string problem = StorageProblem(service.config.data_dir);
    std::lock_guard lock(service.mu);
    service.storage_error = std::move(problem);
  }
  std::lock_guard lock(service.mu);
  return {service.tasks.size(), service.keys.size(), service.accounts->size(), service.storage_error};
}

void LogStorageError(Service& service, const std::string& what) {
  if (service.log) service.log("kelvane-localservice: error: storage: " + what);
}

Loaded RestoreStore(Service& service) {
  Loaded loaded = LoadStore(service.config.data_dir);
  std::lock_guard lock(service.mu);
  service.tasks = loaded.tasks;
  service.keys = loaded.keys;
  return loaded;
}

void ExpireOld(Service& service) {
  if (service.config.max_age_s <= 0) return;
  const int64_t cutoff = service.now_ms() - service.config.max_age_s * 1000;
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(service.mu);
    for (const std::string& id : OlderThan(service.tasks, cutoff)) {
      service.tasks.erase(id);
      dirs.push_back(TaskDir(service.config.data_dir, id));
    }
    for (const std::string& id : OlderThan(service.keys, cutoff)) {
      service.keys.erase(id);
      dirs.push_back(KeyDir(service.config.data_dir, id));
    }
  }
  // A download already under way keeps its open file; removing the names is enough.
  std::error_code ec;
  for (const std::string& dir : dirs) fs::remove_all(dir, ec);
}

Reply Success(nlohmann::json data) {
  Reply r;
  r.body = {{"success", true}, {"data", std::move(data)}};
  return r;
}

Reply Refusal(const std::string& message, int status) {
  Reply r;
  r.status = status;
  r.body = {{"success", false}, {"message", message}};
  return r;
}

std::string ReplyText(const Reply& reply) {
  return reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply CachedLookup(Service& service, std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Refusal("request body is not a JSON object", 400);
  for (const char* key : {"akey", "lib", "md5", "shellType", "shellVersion", "sign", "timestamp"}) {
    if (!j.contains(key) || !j[key].is_string()) return Refusal(std::string("missing text member ") + key, 400);
  }
  CacheQuery query;
  query.akey = j["akey"].get<std::string>();
  query.md5 = j["md5"].get<std::string>();
  query.shell_type = j["shellType"].get<std::string>();
  query.lib = j["lib"].get<std::string>();
  query.shell_version = j["shellVersion"].get<std::string>();
  if (!IsCanonicalUnsigned(j["timestamp"].get<std::string>())) return Refusal("timestamp is not a Unix time", 400);
  std::string refusal = CheckFileSign(*AccountsNow(service), query.akey, query.md5, j["sign"].get<std::string>());
  if (!refusal.empty()) return Refusal(refusal);
  std::string id;
  {
    std::lock_guard lock(service.mu);
    id = FindCached(service.tasks, query, service.now_ms(), service.config.task_seconds);
  }
  if (id.empty()) return Success(nlohmann::json::object());
  return Success({{"task_id", id}, {"status", 100}});
}

Reply TaskStatus(Service& service, const std::multimap<std::string, std::string>& params,
                 const std::string& base_url) {
  auto id_it = params.find("task_id");
  auto akey_it = params.find("akey");
  if (id_it == params.end() || akey_it == params.end()) return Refusal("task_id and akey are required", 400);
  Task task;
  bool complete = false;
  {
    std::lock_guard lock(service.mu);
    auto it = service.tasks.find(id_it->second);
    // Another account's task is answered like a missing one, so IDs cannot be probed.
    if (it == service.tasks.end() || it->second.akey != akey_it->second) return Refusal("task not found");
    task = it->second;
    complete = IsComplete(task, service.now_ms(), service.config.task_seconds);
  }
  if (!complete) return Success({{"task_id", task.id}, {"status", 0}, {"message", "post success"}});
  const std::string& base = base_url.empty() ? service.config.base_url : base_url;
  std::string url = "/files/" + task.id + "/" + task.name;
  nlohmann::json data = {{"task_id", task.id},
                         {"status", 100},
                         {"message", "success"},
                         {"url", url},
                         {"host", base + service.config.path_prefix},
                         {"md5", task.result_md5}};
  if (service.config.mirror) data["backup_url"] = base + "/mirror/" + task.id + "/" + task.name;
  return Success(std::move(data));
}

Reply GenKey(Service& service, FormSink& form, bool body_ok) {
  FormFinish(form);
  if (!form.error.empty()) return Refusal(form.error, form.error_status);
  if (!body_ok) return Refusal("malformed form body", 400);
  std::string missing = MissingField(form.fields, {"type", "lib", "akey", "timestamp", "sign", "shellVersion"});
  if (!missing.empty()) return Refusal("missing field " + missing, 400);
  if (!IsCanonicalUnsigned(form.fields["timestamp"])) return Refusal("timestamp is not a Unix time", 400);
  const std::string& akey = form.fields["akey"];
  std::string refusal = CheckKeySign(*AccountsNow(service), akey, form.fields["sign"]);
  if (!refusal.empty()) return Refusal(refusal);
  {
    std::lock_guard lock(service.mu);
    if (!KeyReady(service.key_polls_seen[akey], service.config.key_polls)) return Success(nlohmann::json::object());
  }
  KeyPackage package;
  package.id = NewTaskId();
  package.akey = akey;
  package.key = NewKeyText();
  package.created_ms = service.now_ms();
  fs::path dir = KeyDir(service.config.data_dir, package.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  package.path = (dir / "key.zip").string();
  WriteOutcome written;
  std::string err;
  if (ec) {
    err = "cannot make " + dir.string() + ": " + ErrnoText(ec.value());
  } else {
    written = WriteSingleEntryZip(package.path, "key.txt", package.key + "\n");
    err = written.error;
  }
  package.md5 = written.md5;
  if (written.ok) written.ok = WriteRecord((dir / "record.json").string(), KeyRecord(package), &err);
  if (!written.ok) {
    LogStorageError(service, err);
    fs::remove_all(dir, ec);
    return Refusal(kCreateJobFailed);
  }
  {
    std::lock_guard lock(service.mu);
    service.keys[package.id] = package;
  }
  return Success({{"taskId", package.id},
                  {"path", "/keys/" + package.id + "/key.zip"},
                  {"md5", package.md5},
                  {"key", package.key}});
}

bool ResolveDownload(Service& service, std::string_view path, ServedFile* file) {
  FileRef ref;
  if (!ParseFilePath(path, service.config.path_prefix, &ref)) return false;
  std::string on_disk;
  {
    std::lock_guard lock(service.mu);
    if (ref.kind == FileKind::Key) {
      auto it = service.keys.find(ref.id);
      if (it == service.keys.end()) return false;
      on_disk = it->second.path;
    } else {
      if (ref.kind == FileKind::Mirror && !service.config.mirror) return false;
      auto it = service.tasks.find(ref.id);
      if (it == service.tasks.end() || it->second.name != ref.name ||
          !IsComplete(it->second, service.now_ms(), service.config.task_seconds)) {
        return false;
      }
      on_disk = it->second.result_path;
    }
  }
  std::error_code ec;
  auto size = fs::file_size(on_disk, ec);
  if (ec) return false;
  file->path = on_disk;
  file->size = size;
  return true;
}

}  // namespace ls
