// The cap on the data directory's size: the stored tasks and key packages counted by what their
// folders hold, and the oldest removed first until the rest fits.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "rules/service.h"

namespace fs = std::filesystem;

namespace ls {
namespace {

uint64_t FolderBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// A stored entry: when it was made, whether it is a task, its ID and folder.
struct Entry {
  int64_t created_ms;
  bool task;
  std::string id, dir;
};

}  // namespace

void CapDataDir(Service& service) {
  if (service.config.max_data_bytes == 0) return;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(service.mu);
    for (const auto& [id, t] : service.tasks) entries.push_back({t.created_ms, true, id, TaskDir(service.config.data_dir, id)});
    for (const auto& [id, k] : service.keys) entries.push_back({k.created_ms, false, id, KeyDir(service.config.data_dir, id)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.created_ms, a.id) < std::tie(b.created_ms, b.id); });
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (const Entry& e : entries) total += sizes.emplace_back(FolderBytes(e.dir));
  std::error_code ec;
  for (std::size_t i = 0; i < entries.size() && total > service.config.max_data_bytes; ++i) {
    {
      std::lock_guard lock(service.mu);
      if (entries[i].task) {
        service.tasks.erase(entries[i].id);
      } else {
        service.keys.erase(entries[i].id);
      }
    }
    // A download already under way keeps its open file; removing the names is enough.
    fs::remove_all(entries[i].dir, ec);
    total -= sizes[i];
  }
}

}  // namespace ls
