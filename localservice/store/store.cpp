// The records kept in the data directory: one JSON record per task or key package, written whole
// through a rename, read and checked against the directory that holds it, and picked by age.
#include "store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "rules/paths.h"
#include "store/datadir.h"

namespace fs = std::filesystem;

namespace ls {
namespace {

bool IsMd5Hex(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text members `names` of `j`, all required.
bool Texts(const nlohmann::json& j, std::initializer_list<std::pair<const char*, std::string*>> names) {
  for (auto& [name, out] : names) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

bool Number(const nlohmann::json& j, const char* name, int64_t* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

std::string TaskDir(const std::string& data_dir, const std::string& id) {
  return (fs::path(data_dir) / "tasks" / id).string();
}

std::string KeyDir(const std::string& data_dir, const std::string& id) {
  return (fs::path(data_dir) / "keys" / id).string();
}

std::string TaskRecord(const Task& t) {
  nlohmann::json j = {{"id", t.id},
                      {"akey", t.akey},
                      {"input_md5", t.input_md5},
                      {"type", t.shell_type},
                      {"lib", t.lib},
                      {"shellVersion", t.shell_version},
                      {"configID", t.config_id},
                      {"name", t.name},
                      {"result_md5", t.result_md5},
                      {"created_ms", t.created_ms}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseTaskRecord(std::string_view text, const std::string& dir, Task* task) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  Task t;
  if (!Texts(j, {{"id", &t.id},
                 {"akey", &t.akey},
                 {"input_md5", &t.input_md5},
                 {"type", &t.shell_type},
                 {"lib", &t.lib},
                 {"shellVersion", &t.shell_version},
                 {"configID", &t.config_id},
                 {"name", &t.name},
                 {"result_md5", &t.result_md5}}) ||
      !Number(j, "created_ms", &t.created_ms)) {
    return false;
  }
  // The record names files by ID and name: both must be ones the service could have made.
  if (!IsTaskId(t.id) || fs::path(dir).filename() != t.id || !IsSafeFileName(t.name) || !IsMd5Hex(t.input_md5) ||
      !IsMd5Hex(t.result_md5)) {
    return false;
  }
  t.result_path = (fs::path(dir) / "result" / t.name).string();
  *task = std::move(t);
  return true;
}

std::string KeyRecord(const KeyPackage& k) {
  nlohmann::json j = {{"id", k.id}, {"akey", k.akey}, {"md5", k.md5}, {"key", k.key}, {"created_ms", k.created_ms}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseKeyRecord(std::string_view text, const std::string& dir, KeyPackage* package) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  KeyPackage k;
  if (!Texts(j, {{"id", &k.id}, {"akey", &k.akey}, {"md5", &k.md5}, {"key", &k.key}}) ||
      !Number(j, "created_ms", &k.created_ms)) {
    return false;
  }
  if (!IsTaskId(k.id) || fs::path(dir).filename() != k.id || !IsMd5Hex(k.md5)) return false;
  k.path = (fs::path(dir) / "key.zip").string();
  *package = std::move(k);
  return true;
}

bool WriteRecord(const std::string& path, const std::string& text, std::string* err) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::string what = "cannot create " + tmp;
  bool ok = fd >= 0;
  if (ok) {
    what = "cannot write " + tmp;
    errno = 0;
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok && errno == 0) errno = ENOSPC;
    const int saved = errno;
    if (close(fd) != 0 && ok) ok = false;
    else if (!ok) errno = saved;
  }
  if (ok) {
    what = "cannot rename " + tmp;
    ok = rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    if (err) *err = what + ": " + ErrnoText(errno);
    unlink(tmp.c_str());
  }
  return ok;
}

std::vector<std::string> OlderThan(const std::map<std::string, Task>& tasks, int64_t cutoff_ms) {
  std::vector<std::string> ids;
  for (const auto& [id, t] : tasks) {
    if (t.created_ms <= cutoff_ms) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> OlderThan(const std::map<std::string, KeyPackage>& keys, int64_t cutoff_ms) {
  std::vector<std::string> ids;
  for (const auto& [id, k] : keys) {
    if (k.created_ms <= cutoff_ms) ids.push_back(id);
  }
  return ids;
}

}  // namespace ls
