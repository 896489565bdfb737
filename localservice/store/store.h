// What the service keeps in its data directory beside the files, so that a restart with the same
// directory finds its tasks and key packages again: one small JSON record per task or package,
// written once the files it names are complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rules/tasks.h"

namespace ls {

/// The directory of task `id` under `data_dir`.
std::string TaskDir(const std::string& data_dir, const std::string& id);
/// The directory of key package `id` under `data_dir`.
std::string KeyDir(const std::string& data_dir, const std::string& id);

/// The record of `task` as JSON text.
std::string TaskRecord(const Task& task);
/// Reads a task record of the task directory `dir` (its last element is the ID); false when the
/// record is malformed or does not belong there. Fills result_path.
bool ParseTaskRecord(std::string_view text, const std::string& dir, Task* task);

/// The record of `package` as JSON text.
std::string KeyRecord(const KeyPackage& package);
/// Reads a key package record as ParseTaskRecord does. Fills path.
bool ParseKeyRecord(std::string_view text, const std::string& dir, KeyPackage* package);

/// Writes `text` to `path` (mode 0600) through a temporary file and a rename, so that a record is
/// either whole or absent; false when it cannot be written, with `err` (when given) naming the path
/// and the cause.
bool WriteRecord(const std::string& path, const std::string& text, std::string* err = nullptr);

/// Records larger than this are not read: one the service wrote is a few hundred bytes.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

/// What LoadStore found.
struct Loaded {
  std::map<std::string, Task> tasks;       ///< by ID
  std::map<std::string, KeyPackage> keys;  ///< by ID
  int removed = 0;                         ///< partial directories removed
  int moved = 0;                           ///< directories moved to quarantine/
  int left = 0;                            ///< entries the service did not make, left alone
  std::vector<std::string> notes;          ///< one log line (without a line feed) per entry not kept
};

/// Reads every task and key package record under `data_dir`. What an interrupted upload or key
/// package left (a directory of the service's own form holding only such files, without a record)
/// is removed; a directory whose record cannot be read, is too large, malformed, or names a file
/// that is missing is moved to quarantine/tasks/ or quarantine/keys/; anything else is left alone.
Loaded LoadStore(const std::string& data_dir);

/// The IDs of the tasks and key packages made at or before `cutoff_ms`.
std::vector<std::string> OlderThan(const std::map<std::string, Task>& tasks, int64_t cutoff_ms);
/// As above, for key packages.
std::vector<std::string> OlderThan(const std::map<std::string, KeyPackage>& keys, int64_t cutoff_ms);

}  // namespace ls
