// The rules that read tasks and key packages: when a task is complete, which task a cached lookup
// finds, and when a key package is ready.
#include "rules/tasks.h"

namespace ls {

bool IsComplete(const Task& task, int64_t now_ms, int64_t task_seconds) {
  if (task_seconds <= 0) return true;
  return now_ms - task.created_ms >= task_seconds * 1000;
}

std::string FindCached(const std::map<std::string, Task>& tasks, const CacheQuery& query, int64_t now_ms,
                       int64_t task_seconds) {
  const Task* best = nullptr;
  for (const auto& [id, task] : tasks) {
    if (task.akey != query.akey || task.input_md5 != query.md5 || task.shell_type != query.shell_type ||
        task.lib != query.lib || task.shell_version != query.shell_version) {
      continue;
    }
    if (!IsComplete(task, now_ms, task_seconds)) continue;
    if (best == nullptr || task.created_ms > best->created_ms) best = &task;
  }
  return best ? best->id : "";
}

bool KeyReady(int64_t& not_ready_given, int64_t polls) {
  if (not_ready_given < polls) {
    ++not_ready_given;
    return false;
  }
  not_ready_given = 0;
  return true;
}

}  // namespace ls
