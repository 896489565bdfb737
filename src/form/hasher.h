// Inside the form module: the digest of a streamed file made on a worker thread from copies of
// the bytes as they are handed out, so the sending thread only copies while the digest keeps pace.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/utils.h"

namespace form {

/// Copies in flight: this many pieces of at most kHashPiece bytes (1 MiB in all).
constexpr int kHashSlots = 4;
constexpr size_t kHashPiece = size_t(256) << 10;

/// One digest in the making: a ring of copies the sender fills and a thread takes in order.
struct Hasher {
  utils::Md5Stream md5;           ///< touched by the worker alone once it runs
  char* ring = nullptr;           ///< kHashSlots pieces, mapped apart from the heap
  size_t length[kHashSlots] = {}; ///< bytes in each piece
  std::mutex mu;                  ///< guards everything below
  std::condition_variable cv;     ///< a piece filled or taken, the end asked for, a failure
  int first = 0;                  ///< the piece the digest takes next
  int filled = 0;                 ///< pieces filled and not yet in the digest
  bool closing = false;           ///< no more pieces come: the worker ends once all are taken
  bool dropped = false;           ///< what waits is not wanted: the worker ends at once
  bool failed = false;            ///< the digest failed; `err` says why
  std::string err;
  std::thread worker;
};

/// Starts the digest and its worker; false with `err` when no digest can be started.
bool StartHasher(Hasher* h, std::string* err);
/// Queues a copy of `bytes` for the digest, waiting while every piece is in flight; false with
/// `err` when the digest failed.
bool AddToHasher(Hasher* h, std::string_view bytes, std::string* err);
/// Waits until every piece is in the digest and ends it: the 32 hex digits in *md5; false with
/// `err` when the digest failed. The worker is gone afterwards.
bool FinishHasher(Hasher* h, std::string* md5, std::string* err);
/// Stops the worker (dropping what waits) and frees the digest and the copies; safe after
/// FinishHasher and after a StartHasher that failed.
void StopHasher(Hasher* h);

}  // namespace form
