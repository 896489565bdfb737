// Protection tasks and key packages as the service keeps them, and the rules that read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ls {

/// One protection task, made by an accepted upload.
struct Task {
  std::string id;             ///< task ID (IsTaskId)
  std::string akey;           ///< account that made it
  std::string input_md5;      ///< MD5 hex of the uploaded file
  std::string shell_type;     ///< the form's "type"
  std::string lib;            ///< the form's "lib"
  std::string shell_version;  ///< the form's "shellVersion"
  std::string config_id;      ///< the form's "configID", the SDK configuration the result was made for
  std::string name;           ///< file name of the result, served as /files/<id>/<name>
  std::string result_path;    ///< the result on disk
  std::string result_md5;     ///< MD5 hex of the result
  int64_t created_ms = 0;     ///< wall-clock time of the upload, in Unix milliseconds
};

/// One key package, made by a key package request that was answered as ready.
struct KeyPackage {
  std::string id;    ///< package ID (IsTaskId)
  std::string akey;  ///< account that asked for it
  std::string path;  ///< key.zip on disk
  std::string md5;   ///< MD5 hex of key.zip
  std::string key;   ///< the key text, 32 hex digits
  int64_t created_ms = 0;  ///< wall-clock time it was made, in Unix milliseconds
};

/// What a cached lookup asks for.
struct CacheQuery {
  std::string akey;           ///< account asking
  std::string md5;            ///< MD5 hex of the file
  std::string shell_type;     ///< "shellType"
  std::string lib;            ///< "lib"
  std::string shell_version;  ///< "shellVersion"
};

/// True when `task` has run its `task_seconds` at `now_ms`; tasks finish at once when that is 0 or less.
bool IsComplete(const Task& task, int64_t now_ms, int64_t task_seconds);

/// ID of the newest task of the query's account that is complete at `now_ms` and was made from the
/// same file with the same type, lib and shell version; empty when there is none.
std::string FindCached(const std::map<std::string, Task>& tasks, const CacheQuery& query, int64_t now_ms,
                       int64_t task_seconds);

/// Counts one key package request of an account against `polls` not-ready answers: false while
/// fewer than `polls` were answered not ready since the last ready one, true (and the count starts
/// over) otherwise.
bool KeyReady(int64_t& not_ready_given, int64_t polls);

}  // namespace ls
