// The streamed file's digest on a worker thread: pieces copied into a ring by the sender, taken
// in order by the worker.
#include "form/hasher.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace form {

namespace {

constexpr size_t kRingBytes = kHashPiece * kHashSlots;

void Work(Hasher* h) {
  std::unique_lock<std::mutex> lock(h->mu);
  for (;;) {
    h->cv.wait(lock, [h] { return h->filled > 0 || h->closing; });
    if (h->filled == 0 || h->dropped) return;
    const int slot = h->first;
    lock.unlock();
    std::string err;
    bool ok = utils::Md5Update(&h->md5, std::string_view(h->ring + size_t(slot) * kHashPiece, h->length[slot]), &err);
    lock.lock();
    h->first = (slot + 1) % kHashSlots;
    --h->filled;
    if (!ok) {
      h->failed = true;
      h->err = err;
    }
    h->cv.notify_all();
    if (!ok) return;
  }
}

// Copies one piece of at most kHashPiece bytes into the next free slot.
bool AddPiece(Hasher* h, std::string_view bytes, std::string* err) {
  int slot;
  {
    std::unique_lock<std::mutex> lock(h->mu);
    h->cv.wait(lock, [h] { return h->filled < kHashSlots || h->failed; });
    if (h->failed) {
      *err = h->err;
      return false;
    }
    slot = (h->first + h->filled) % kHashSlots;
  }
  // Copied outside the lock, into a slot the worker does not read until it is counted as filled.
  std::memcpy(h->ring + size_t(slot) * kHashPiece, bytes.data(), bytes.size());
  std::lock_guard<std::mutex> lock(h->mu);
  h->length[slot] = bytes.size();
  ++h->filled;
  h->cv.notify_all();
  return true;
}

}  // namespace

bool StartHasher(Hasher* h, std::string* err) {
  // Mapped on its own, so that the copies go back to the system whole when the digest ends and
  // leave the heap and its thresholds as they were for the download that follows.
  void* ring = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring == MAP_FAILED) {
    *err = "no memory for the digest: " + utils::ErrnoText(errno);
    return false;
  }
  h->ring = static_cast<char*>(ring);
  if (!utils::Md5Begin(&h->md5, err)) return false;
  h->worker = std::thread(Work, h);
  return true;
}

bool AddToHasher(Hasher* h, std::string_view bytes, std::string* err) {
  for (size_t at = 0; at < bytes.size(); at += kHashPiece) {
    if (!AddPiece(h, bytes.substr(at, kHashPiece), err)) return false;
  }
  return true;
}

bool FinishHasher(Hasher* h, std::string* md5, std::string* err) {
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->closing = true;
    h->cv.notify_all();
  }
  if (h->worker.joinable()) h->worker.join();
  if (h->failed) {
    *err = h->err;
    return false;
  }
  return utils::Md5End(&h->md5, md5, err);
}

void StopHasher(Hasher* h) {
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->closing = true;
    h->dropped = true;
    h->cv.notify_all();
  }
  if (h->worker.joinable()) h->worker.join();
  utils::Md5Free(&h->md5);
  if (h->ring != nullptr) ::munmap(h->ring, kRingBytes);
  h->ring = nullptr;
}

}  // namespace form
