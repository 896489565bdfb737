// The background writer: a received file's pieces handed to a writing thread and a digesting
// thread, whole blocks written around the page cache where the file system allows.
#include "store/bgwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace ls {
namespace {

Block NewBlock(std::size_t size) {
  Block b;
  std::size_t rounded = (size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  b.bytes.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, rounded)));
  if (!b.bytes) throw std::bad_alloc();
  return b;
}

// The block to fill next: a written one handed back, or a new one.
Block TakeBlock(BackgroundWriter& w) {
  std::lock_guard lock(w.mu);
  if (w.spare.empty()) return NewBlock(w.block_size);
  Block b = std::move(w.spare.back());
  w.spare.pop_back();
  return b;
}

void HandOver(BackgroundWriter& w) {
  if (w.filling.used == 0) return;
  std::unique_lock lock(w.mu);
  w.changed.wait(lock, [&] { return w.held < w.max_queued; });
  ++w.held;
  w.queue.push_back(std::move(w.filling));
  w.changed.notify_all();
  w.filling = Block();
}

void UseDirect(BackgroundWriter& w, int fd, bool on) {
  if (SetDirect(fd, on)) w.direct = on;
}

bool FitsDirect(const BackgroundWriter& w, const char* p, std::size_t n) {
  return reinterpret_cast<std::uintptr_t>(p) % kDirectAlign == 0 && n % kDirectAlign == 0 &&
         static_cast<unsigned long long>(w.written) % kDirectAlign == 0;
}

// Writes a block whole: around the page cache when it fits, through it otherwise (the last,
// shorter block, or a file system or device that refuses).
bool WriteBlock(BackgroundWriter& w, int fd, const char* p, std::size_t n) {
  while (n > 0) {
    if (w.direct && !FitsDirect(w, p, n)) UseDirect(w, fd, false);
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EINVAL && w.direct) {
      UseDirect(w, fd, false);
      if (!w.direct) continue;
    }
    if (r <= 0) {
      w.error = r < 0 ? errno : ENOSPC;  // a write that takes nothing: the device is full
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    w.written += r;
  }
  return true;
}

// Writes the blocks in order and hands each to the digest. Once a write failed nothing more is
// written and the digest is abandoned: the upload fails whole.
void WriteQueue(BackgroundWriter& w) {
  int fd = fileno(w.file);
  if (fd >= 0) UseDirect(w, fd, true);
  std::unique_lock lock(w.mu);
  while (true) {
    w.changed.wait(lock, [&] { return !w.queue.empty() || w.closing; });
    if (w.queue.empty()) break;
    Block block = std::move(w.queue.front());
    w.queue.pop_front();
    bool failed = w.failed;
    lock.unlock();
    if (!failed && (fd < 0 || !WriteBlock(w, fd, block.bytes.get(), block.used))) failed = true;
    lock.lock();
    w.failed = w.failed || failed;
    w.written_blocks.push_back(std::move(block));
    w.changed.notify_all();
  }
  w.written_all = true;
  w.changed.notify_all();
}

// Digests the written blocks in order, the disk's wait and the digest's work overlapping.
void DigestQueue(BackgroundWriter& w) {
  std::unique_lock lock(w.mu);
  while (true) {
    w.changed.wait(lock, [&] { return !w.written_blocks.empty() || w.written_all; });
    if (w.written_blocks.empty()) return;
    Block block = std::move(w.written_blocks.front());
    w.written_blocks.pop_front();
    bool failed = w.failed;
    lock.unlock();
    if (!failed) w.digest->Add(block.bytes.get(), block.used);
    block.used = 0;
    lock.lock();
    --w.held;
    w.spare.push_back(std::move(block));
    w.changed.notify_all();
  }
}

}  // namespace

bool SetDirect(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

void FreeBlock::operator()(char* p) const { std::free(p); }

BackgroundWriter::~BackgroundWriter() { FinishWriter(*this); }

void StartWriter(BackgroundWriter& writer, FILE* file, PrefixMd5* digest) {
  writer.file = file;
  writer.digest = digest;
  // Anything the stream still holds goes first; from here on the descriptor alone is written.
  std::fflush(file);
  writer.thread = std::thread(WriteQueue, std::ref(writer));
  writer.digester = std::thread(DigestQueue, std::ref(writer));
}

void WriterAdd(BackgroundWriter& writer, const char* data, std::size_t n) {
  while (n > 0) {
    if (!writer.filling.bytes) writer.filling = TakeBlock(writer);
    std::size_t take = std::min(n, writer.block_size - writer.filling.used);
    std::memcpy(writer.filling.bytes.get() + writer.filling.used, data, take);
    writer.filling.used += take;
    data += take;
    n -= take;
    if (writer.filling.used == writer.block_size) HandOver(writer);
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
    writer.digester.join();
  }
  std::lock_guard lock(writer.mu);
  return !writer.failed;
}

}  // namespace ls
