// The data directory's records taken up at start (LoadStore of store.h): what an interrupted upload
// left removed, and what cannot be read moved, whole, to quarantine/.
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

constexpr const char* kRecordName = "record.json";

// Reads a record of at most kMaxRecordBytes; false with `why` set when it cannot be had.
bool ReadRecord(const fs::path& path, std::string* text, std::string* why) {
  // Non-blocking and without following a link: a FIFO or a link put there must not stall or
  // redirect the start.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot read record.json: " + ErrnoText(errno);
    return false;
  }
  struct stat st{};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *why = "cannot read record.json: " + ErrnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "record.json is not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxRecordBytes) {
    *why = "record.json has " + std::to_string(st.st_size) + " bytes, more than a record's " +
           std::to_string(kMaxRecordBytes);
    ok = false;
  }
  if (ok) {
    text->assign(kMaxRecordBytes + 1, '\0');
    ssize_t n = pread(fd, text->data(), text->size(), 0);
    if (n < 0) {
      *why = "cannot read record.json: " + ErrnoText(errno);
      ok = false;
    } else {
      text->resize(static_cast<std::size_t>(n));
      if (text->size() > kMaxRecordBytes) *why = "record.json grew past a record's size while read";
      if (text->empty()) *why = "record.json is empty";
      ok = why->empty();
    }
  }
  close(fd);
  return ok;
}

// Whether `dir`, which has no record, holds only what an interrupted upload or key package leaves:
// the upload's input, a result not yet recorded, a record not yet renamed, a key archive.
bool OnlyLeftovers(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const auto kind = entry.symlink_status(ec).type();
    if ((name == "record.json.tmp" || name == "key.zip") && kind == fs::file_type::regular) continue;
    if ((name == "upload" || name == "result") && kind == fs::file_type::directory) {
      for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
        if (inner.symlink_status(ec).type() != fs::file_type::regular) return false;
      }
      if (!ec) continue;
    }
    return false;
  }
  return !ec;
}

// Moves `dir` to quarantine/`kind`/ under `data_dir` (with a number added when that name is taken);
// the place it went, or empty with `err` set.
std::string Quarantine(const fs::path& data_dir, const std::string& kind, const fs::path& dir, std::string* err) {
  const fs::path to_dir = data_dir / "quarantine" / kind;
  std::error_code ec;
  fs::create_directories(to_dir, ec);
  if (ec) {
    *err = "cannot make " + to_dir.string() + ": " + ErrnoText(ec.value());
    return "";
  }
  fs::path to = to_dir / dir.filename();
  for (int i = 1; fs::exists(fs::symlink_status(to, ec)); ++i) to = to_dir / (dir.filename().string() + "." + std::to_string(i));
  if (rename(dir.c_str(), to.c_str()) != 0) {
    *err = "cannot move it to " + to.string() + ": " + ErrnoText(errno);
    return "";
  }
  return fs::relative(to, data_dir, ec).string();
}

// Loads the records of `kind` ("tasks" or "keys") under `data_dir`; `parse` reads one, `file` names
// the file it needs.
template <class Item, class Parse, class File>
void LoadKind(const fs::path& data_dir, const std::string& kind, std::map<std::string, Item>& out, Loaded& loaded,
              Parse parse, File file) {
  const fs::path root = data_dir / kind;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(root, ec)) entries.push_back(entry.path());
  if (ec) loaded.notes.push_back("error: cannot list " + root.string() + ": " + ErrnoText(ec.value()));
  for (const fs::path& dir : entries) {
    const std::string name = dir.filename().string();
    const std::string shown = kind + "/" + name;
    std::error_code st_ec;
    if (!IsTaskId(name) || fs::symlink_status(dir, st_ec).type() != fs::file_type::directory) {
      if (name.rfind(".probe-", 0) == 0) continue;  // the start's own writability check
      loaded.notes.push_back("left alone " + shown + ": not made by the service");
      ++loaded.left;
      continue;
    }
    std::string text, why;
    Item item;
    if (!fs::exists(fs::symlink_status(dir / kRecordName, st_ec))) {
      if (OnlyLeftovers(dir)) {
        fs::remove_all(dir, ec);
        ++loaded.removed;
        continue;
      }
      why = "no record.json, and files an interrupted upload does not leave";
    } else if (ReadRecord(dir / kRecordName, &text, &why)) {
      if (!parse(text, dir.string(), &item)) {
        why = "record.json is not a valid record for this directory";
      } else if (!fs::is_regular_file(fs::symlink_status(file(item), st_ec))) {
        why = "the file its record names is missing: " + fs::relative(file(item), data_dir, st_ec).string();
      }
    }
    if (why.empty()) {
      out[item.id] = std::move(item);
      continue;
    }
    std::string err;
    const std::string to = Quarantine(data_dir, kind, dir, &err);
    if (to.empty()) {
      loaded.notes.push_back("error: " + shown + " not served (" + why + "), and " + err);
    } else {
      loaded.notes.push_back("warning: moved " + shown + " to " + to + ": " + why);
      ++loaded.moved;
    }
  }
}

}  // namespace

Loaded LoadStore(const std::string& data_dir) {
  Loaded loaded;
  LoadKind<Task>(fs::path(data_dir), "tasks", loaded.tasks, loaded,
                 [](std::string_view text, const std::string& dir, Task* t) { return ParseTaskRecord(text, dir, t); },
                 [](const Task& t) { return fs::path(t.result_path); });
  LoadKind<KeyPackage>(
      fs::path(data_dir), "keys", loaded.keys, loaded,
      [](std::string_view text, const std::string& dir, KeyPackage* k) { return ParseKeyRecord(text, dir, k); },
      [](const KeyPackage& k) { return fs::path(k.path); });
  return loaded;
}


}  // namespace ls
