// Writing and digesting a received file on threads of their own, so that receiving never waits for
// the disk or the digest: for a large upload the three then overlap instead of adding up. Whole
// blocks go to the disk around the page cache where the file system allows, so that gigabytes of
// uploads neither wait on the kernel's dirty limit nor push everything else out of memory.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rules/md5.h"

namespace ls {

/// What a read or write around the page cache (O_DIRECT) needs of buffer, length and offset on
/// any device.
constexpr std::size_t kDirectAlign = 4096;

/// Turns O_DIRECT on or off for `fd`; false when the file system refuses (nothing changed).
bool SetDirect(int fd, bool on);

/// Frees a block taken with aligned_alloc.
struct FreeBlock {
  void operator()(char* p) const;  ///< std::free
};

/// One block of the file and how much of it holds bytes.
struct Block {
  std::unique_ptr<char[], FreeBlock> bytes;  ///< block_size bytes, aligned for a direct write
  std::size_t used = 0;                       ///< bytes held
};

/// A file being written and digested in the background, in blocks.
struct BackgroundWriter {
  FILE* file = nullptr;                ///< owned by the caller, open until Finish returns; written through its descriptor
  PrefixMd5* digest = nullptr;         ///< owned by the caller
  std::size_t block_size = 1 << 20;    ///< bytes gathered before a block is handed over
  std::size_t max_queued = 8;          ///< blocks waiting at most; the receiver waits beyond that
  Block filling;                       ///< the block being gathered (receiving thread only)
  bool direct = false;                 ///< the descriptor writes around the page cache (writing thread only)
  long long written = 0;               ///< bytes written so far (writing thread only)
  int error = 0;                       ///< errno of the failed write; read after FinishWriter
  std::mutex mu;                       ///< guards the members below
  std::condition_variable changed;     ///< signalled on every change of the members below
  std::deque<Block> queue;             ///< full blocks to write, oldest first
  std::deque<Block> written_blocks;    ///< written blocks to digest, oldest first
  std::size_t held = 0;                ///< blocks in either queue or being written or digested
  std::vector<Block> spare;            ///< digested blocks, to be filled again
  bool closing = false;                ///< no more blocks will come
  bool failed = false;                 ///< a write failed; later blocks are dropped
  bool written_all = false;            ///< the writing thread is done: no more blocks to digest
  std::thread thread;                  ///< writes the queue
  std::thread digester;                ///< digests what was written, in order

  BackgroundWriter() = default;
  ~BackgroundWriter();  ///< finishes, so that an abandoned writer never leaves its thread running
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
};

/// Starts the background threads for `file` and `digest`.
void StartWriter(BackgroundWriter& writer, FILE* file, PrefixMd5* digest);

/// Adds bytes to the file; blocks while too many are waiting to be written.
void WriterAdd(BackgroundWriter& writer, const char* data, std::size_t n);

/// Hands over the rest, waits for everything to be written and digested and ends the threads;
/// false when a write failed. Safe to call more than once.
bool FinishWriter(BackgroundWriter& writer);

}  // namespace ls
