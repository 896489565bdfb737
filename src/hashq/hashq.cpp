// A download's bytes gathered into aligned 1 MiB buffers, written and digested in order on a
// worker thread fed through a bounded queue of those buffers.
#include "hashq/hashq.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace hashq {

namespace {

std::string_view Bytes(const Buffer& b) { return std::string_view(b.bytes.get(), b.used); }

// Digests queued buffers in order and hands each back to be filled again, until the stream
// closes (queue drained) or is cancelled. The digest state is this thread's alone while it runs.
void Work(Stream* s) {
  for (;;) {
    Buffer* b = nullptr;
    bool digest = false;
    {
      std::unique_lock<std::mutex> lock(s->mu);
      s->changed.wait(lock, [s] { return s->cancelled || s->closing || !s->queued.empty(); });
      if (s->cancelled || s->queued.empty()) return;
      b = s->queued.front();
      s->queued.pop_front();
      digest = s->digest_ok;
    }
    std::string err;
    bool ok = !digest || utils::Md5Update(&s->md5, Bytes(*b), &err);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!ok && s->digest_ok) {
        s->digest_ok = false;
        s->digest_err = err;
      }
      b->used = 0;
      s->spare.push_back(b);
    }
    s->changed.notify_all();
  }
}

// Starts the worker with every signal blocked, so that a signal is always handled on the
// thread that holds the files (and blocks signals around its critical steps); only a fault of
// the worker itself reaches the fault guard. Without a thread the digest is taken inline.
void StartWorker(Stream* s) {
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, sig);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    s->worker = std::thread(Work, s);
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A buffer to fill: a spare one, a new one while fewer than kBuffers exist, else the next one
// the worker hands back.
void TakeBuffer(Stream* s) {
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->spare.empty() && s->buffers.size() < kBuffers) {
    s->buffers.emplace_back();
    // Not value-initialised: only the pages written to count against the memory. Aligned, so
    // that a full buffer can go to the disk without passing through the page cache.
    auto* bytes = static_cast<char*>(std::aligned_alloc(kBufferAlign, kBufferBytes));
    if (bytes == nullptr) throw std::bad_alloc();
    s->buffers.back().bytes.reset(bytes);
    s->spare.push_back(&s->buffers.back());
  }
  s->changed.wait(lock, [s] { return !s->spare.empty(); });
  s->filling = s->spare.back();
  s->spare.pop_back();
}

// Writes the buffer being filled, then queues it for the digest.
bool Flush(Stream* s, std::string* err) {
  Buffer* b = s->filling;
  s->filling = nullptr;
  if (!s->write(Bytes(*b), err)) {
    s->write_failed = true;
    s->write_err = *err;
    std::lock_guard<std::mutex> lock(s->mu);
    b->used = 0;
    s->spare.push_back(b);
    return false;
  }
  if (!s->worker.joinable()) StartWorker(s);
  if (s->worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->queued.push_back(b);
    }
    s->changed.notify_all();
    return true;
  }
  std::string e;
  if (s->digest_ok && !utils::Md5Update(&s->md5, Bytes(*b), &e)) {
    s->digest_ok = false;
    s->digest_err = e;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  b->used = 0;
  s->spare.push_back(b);
  return true;
}

}  // namespace

void FreeBytes::operator()(char* p) const { std::free(p); }

Stream::~Stream() { Cancel(this); }

void Start(Stream* s, WriteFn write) {
  s->write = std::move(write);
  // Pointers into the vector are handed around: it must never move its elements.
  s->buffers.reserve(kBuffers);
  s->digest_ok = utils::Md5Begin(&s->md5, &s->digest_err);
}

bool Add(Stream* s, std::string_view data, std::string* err) {
  if (s->write_failed) {
    *err = s->write_err;
    return false;
  }
  while (!data.empty()) {
    if (s->filling == nullptr) TakeBuffer(s);
    Buffer* b = s->filling;
    size_t n = std::min(kBufferBytes - b->used, data.size());
    std::memcpy(b->bytes.get() + b->used, data.data(), n);
    b->used += n;
    data.remove_prefix(n);
    if (b->used == kBufferBytes && !Flush(s, err)) return false;
  }
  return true;
}

utils::Expected<std::string, Broken> Finish(Stream* s) {
  std::string err;
  if (!s->write_failed && s->filling != nullptr && s->filling->used > 0) (void)Flush(s, &err);
  if (s->write_failed) {
    Cancel(s);
    return utils::Unexpected(Broken{true, s->write_err});
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->closing = true;
  }
  s->changed.notify_all();
  if (s->worker.joinable()) s->worker.join();
  std::string hex;
  bool ok = s->digest_ok ? utils::Md5End(&s->md5, &hex, &err) : (err = s->digest_err, false);
  utils::Md5Free(&s->md5);
  s->filling = nullptr;
  s->queued.clear();
  s->spare.clear();
  s->buffers.clear();
  s->buffers.shrink_to_fit();
  if (!ok) return utils::Unexpected(Broken{false, err});
  return hex;
}

void Cancel(Stream* s) {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cancelled = true;
  }
  s->changed.notify_all();
  if (s->worker.joinable()) s->worker.join();
  utils::Md5Free(&s->md5);
}

void Restart(Stream* s) {
  Cancel(s);
  std::lock_guard<std::mutex> lock(s->mu);
  s->cancelled = false;
  s->closing = false;
  s->filling = nullptr;
  s->queued.clear();
  s->spare.clear();
  for (Buffer& b : s->buffers) {
    b.used = 0;
    s->spare.push_back(&b);
  }
  s->write_failed = false;
  s->write_err.clear();
  s->digest_err.clear();
  s->digest_ok = utils::Md5Begin(&s->md5, &s->digest_err);
}

}  // namespace hashq
