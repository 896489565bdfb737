#include "store.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "paths.h"

namespace fs = std::filesystem;

namespace ls {
namespace {

constexpr const char* kRecordName = "record.json";

// Lower-case digits only: an upper-case MD5 makes the record invalid.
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
    // Members before the bad one have already been filled in, so callers pass fields of a local
    // object and drop it on failure.
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

bool Number(const nlohmann::json& j, const char* name, int64_t* out) {
  auto it = j.find(name);
  // A number with a fraction or exponent is refused even when its value is whole: 1700000000000
  // passes, 1700000000000.0 does not.
  if (it == j.end() || !it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads the records of one kind from `root`; `parse` reads one, `file` names the file it needs.
template <class Item, class Parse, class File>
void LoadKind(const fs::path& root, std::map<std::string, Item>& out, int& removed, Parse parse, File file) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  std::vector<fs::path> partial;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    Item item;
    const fs::path dir = entry.path();
    std::error_code size_ec;
    const bool ok = parse(ReadSmallFile(dir / kRecordName), dir.string(), &item) &&
                    fs::is_regular_file(file(item), size_ec);
    if (ok) {
      out[item.id] = std::move(item);
    } else {
      partial.push_back(dir);
    }
  }
  for (const auto& dir : partial) {
    fs::remove_all(dir, ec);
    ++removed;
  }
}

}  // namespace

// Only joins the path: neither the ID nor the directory's existence is checked.
std::string TaskDir(const std::string& data_dir, const std::string& id) {
  return (fs::path(data_dir) / "tasks" / id).string();
}

std::string KeyDir(const std::string& data_dir, const std::string& id) {
  return (fs::path(data_dir) / "keys" / id).string();
}

// `result_path` is left out, as ParseTaskRecord rebuilds it from the directory and the name; the
// data directory can therefore be moved as a whole.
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
  // Without the replace handler, dump throws on text that is not UTF-8, and these fields can come
  // from a request.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// `dir` must not end in a slash, since its last part is compared with the ID; a record copied into
// another task's directory is thus refused. `*task` is untouched on failure.
bool ParseTaskRecord(std::string_view text, const std::string& dir, Task* task) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
  // next test.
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
  // The archive's name is fixed and OnlyLeftovers knows it too; the two must change together.
  k.path = (fs::path(dir) / "key.zip").string();
  *package = std::move(k);
  return true;
}

bool WriteRecord(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

Loaded LoadStore(const std::string& data_dir) {
  Loaded loaded;
  LoadKind<Task>(fs::path(data_dir) / "tasks", loaded.tasks, loaded.removed,
                 [](std::string_view text, const std::string& dir, Task* t) { return ParseTaskRecord(text, dir, t); },
                 [](const Task& t) { return fs::path(t.result_path); });
  LoadKind<KeyPackage>(
      fs::path(data_dir) / "keys", loaded.keys, loaded.removed,
      [](std::string_view text, const std::string& dir, KeyPackage* k) { return ParseKeyRecord(text, dir, k); },
      [](const KeyPackage& k) { return fs::path(k.path); });
  return loaded;
}

// The cutoff itself is included: with a cutoff of 5000, a task made at 5000 is listed and one made
// at 5001 is not. The IDs are copies, so the caller can erase from the map while going through
// them.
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
