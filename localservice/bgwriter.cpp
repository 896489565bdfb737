#include "bgwriter.h"

#include <algorithm>
#include <functional>

namespace ls {
namespace {

void HandOver(BackgroundWriter& w) {
  if (w.filling.empty()) return;
  std::unique_lock lock(w.mu);
  w.changed.wait(lock, [&] { return w.queue.size() < w.max_queued; });
  w.queue.push_back(std::move(w.filling));
  w.changed.notify_all();
  w.filling.clear();
  w.filling.reserve(w.block_size);
}

void WriteQueue(BackgroundWriter& w) {
  std::unique_lock lock(w.mu);
  while (true) {
    w.changed.wait(lock, [&] { return !w.queue.empty() || w.closing; });
    if (w.queue.empty()) return;
    std::string block = std::move(w.queue.front());
    w.queue.pop_front();
    w.changed.notify_all();
    bool failed = w.failed;
    lock.unlock();
    // The digest follows exactly what reached the file, so a failed write leaves both stopped.
    if (!failed && std::fwrite(block.data(), 1, block.size(), w.file) == block.size()) {
      w.digest->Add(block.data(), block.size());
    } else {
      failed = true;
    }
    lock.lock();
    w.failed = w.failed || failed;
  }
}

}  // namespace

BackgroundWriter::~BackgroundWriter() { FinishWriter(*this); }

void StartWriter(BackgroundWriter& writer, FILE* file, PrefixMd5* digest) {
  writer.file = file;
  writer.digest = digest;
  writer.filling.reserve(writer.block_size);
  writer.thread = std::thread(WriteQueue, std::ref(writer));
}

void WriterAdd(BackgroundWriter& writer, const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t take = std::min(n, writer.block_size - writer.filling.size());
    writer.filling.append(data, take);
    data += take;
    n -= take;
    if (writer.filling.size() == writer.block_size) HandOver(writer);
  }
}

bool FinishWriter(BackgroundWriter& writer) {
  if (writer.thread.joinable()) {
    HandOver(writer);
    {
      std::lock_guard lock(writer.mu);
      writer.closing = true;
      writer.changed.notify_all();
    }
    writer.thread.join();
  }
  std::lock_guard lock(writer.mu);
  return !writer.failed;
}

}  // namespace ls
