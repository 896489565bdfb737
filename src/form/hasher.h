// Inside the form module: the digest of a streamed file made on a worker thread from copies of
// the bytes as they are handed out, so the sending thread only copies while the digest keeps pace.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/utils.h"

namespace form {

/// One digest in the making: the pieces waiting for it and the thread that takes them in order.
struct Hasher {
  utils::Md5Stream md5;            ///< touched by the worker alone once it runs
  std::mutex mu;                   ///< guards everything below
  std::condition_variable cv;      ///< a piece queued or taken, the end asked for, a failure
  std::deque<std::string> queue;   ///< pieces not yet in the digest, in order
  std::vector<std::string> spare;  ///< emptied pieces, kept for reuse
  int in_flight = 0;               ///< pieces queued or being digested
  bool closing = false;            ///< no more pieces come: the worker ends once the queue is empty
  bool failed = false;             ///< the digest failed; `err` says why
  std::string err;
  std::thread worker;
};

/// Starts the digest and its worker; false with `err` when no digest can be started.
bool StartHasher(Hasher* h, std::string* err);
/// Queues a copy of `bytes` for the digest, waiting while 1 MiB of copies is in flight; false with
/// `err` when the digest failed.
bool AddToHasher(Hasher* h, std::string_view bytes, std::string* err);
/// Waits until every piece is in the digest and ends it: the 32 hex digits in *md5; false with
/// `err` when the digest failed. The worker is gone afterwards.
bool FinishHasher(Hasher* h, std::string* md5, std::string* err);
/// Stops the worker (dropping what waits) and frees the digest; safe after FinishHasher.
void StopHasher(Hasher* h);

}  // namespace form
