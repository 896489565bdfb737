// The streamed file's digest on a worker thread: pieces copied in by the sender, taken in order.
#include "form/hasher.h"

namespace form {

namespace {

// The bytes handed out are copied in pieces of at most kPiece bytes, and at most kMaxInFlight
// pieces wait or are digested at once: the sender copies the next pieces while the worker
// digests one, and waits beyond that, so the copies never take more than 1 MiB.
constexpr size_t kPiece = size_t(256) << 10;
constexpr int kMaxInFlight = 4;

void Work(Hasher* h) {
  std::unique_lock<std::mutex> lock(h->mu);
  for (;;) {
    h->cv.wait(lock, [h] { return !h->queue.empty() || h->closing; });
    if (h->queue.empty()) return;
    std::string piece = std::move(h->queue.front());
    h->queue.pop_front();
    lock.unlock();
    std::string err;
    bool ok = utils::Md5Update(&h->md5, piece, &err);
    lock.lock();
    piece.clear();
    h->spare.push_back(std::move(piece));
    --h->in_flight;
    if (!ok) {
      h->failed = true;
      h->err = err;
    }
    h->cv.notify_all();
    if (!ok) return;
  }
}

// Queues one piece of at most kPiece bytes.
bool AddPiece(Hasher* h, std::string_view bytes, std::string* err) {
  std::string piece;
  {
    std::unique_lock<std::mutex> lock(h->mu);
    h->cv.wait(lock, [h] { return h->in_flight < kMaxInFlight || h->failed; });
    if (h->failed) {
      *err = h->err;
      return false;
    }
    ++h->in_flight;
    if (!h->spare.empty()) {
      piece = std::move(h->spare.back());
      h->spare.pop_back();
    }
  }
  // Copied outside the lock: the worker goes on with the pieces before.
  piece.assign(bytes);
  std::lock_guard<std::mutex> lock(h->mu);
  h->queue.push_back(std::move(piece));
  h->cv.notify_all();
  return true;
}

}  // namespace

bool StartHasher(Hasher* h, std::string* err) {
  if (!utils::Md5Begin(&h->md5, err)) return false;
  h->worker = std::thread(Work, h);
  return true;
}

bool AddToHasher(Hasher* h, std::string_view bytes, std::string* err) {
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    if (!AddPiece(h, bytes.substr(at, kPiece), err)) return false;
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
    h->queue.clear();
    h->cv.notify_all();
  }
  if (h->worker.joinable()) h->worker.join();
  utils::Md5Free(&h->md5);
}

}  // namespace form
