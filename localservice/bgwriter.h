// Writing and digesting a received file on a thread of its own, so that receiving never waits for
// the disk or the digest: for a large upload the three then overlap instead of adding up.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "md5.h"

namespace ls {

/// A file being written and digested in the background, in blocks.
struct BackgroundWriter {
  FILE* file = nullptr;                ///< owned by the caller, open until Finish returns
  PrefixMd5* digest = nullptr;         ///< owned by the caller
  std::size_t block_size = 1 << 20;    ///< bytes gathered before a block is handed over
  std::size_t max_queued = 8;          ///< blocks waiting at most; the receiver waits beyond that
  std::string filling;                 ///< the block being gathered (receiving thread only)
  std::mutex mu;                       ///< guards the members below
  std::condition_variable changed;     ///< signalled on every change of the members below
  std::deque<std::string> queue;       ///< full blocks, oldest first
  bool closing = false;                ///< no more blocks will come
  bool failed = false;                 ///< a write failed; later blocks are dropped
  std::thread thread;                  ///< writes and digests the queue

  BackgroundWriter() = default;
  ~BackgroundWriter();  ///< finishes, so that an abandoned writer never leaves its thread running
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
};

/// Starts the background thread for `file` and `digest`.
void StartWriter(BackgroundWriter& writer, FILE* file, PrefixMd5* digest);

/// Adds bytes to the file; blocks while too many are waiting to be written.
void WriterAdd(BackgroundWriter& writer, const char* data, std::size_t n);

/// Hands over the rest, waits for everything to be written and digested and ends the thread;
/// false when a write failed. Safe to call more than once.
bool FinishWriter(BackgroundWriter& writer);

}  // namespace ls
