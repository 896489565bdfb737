// A download's bytes gathered into large writes, with their MD5 digest taken on a worker thread
// fed by a small bounded queue of those same buffers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include "utils/expected.h"
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/utils.h"

namespace hashq {

/// Bytes gathered before one write: the output gets writes of this size (the last may be shorter).
constexpr size_t kBufferBytes = size_t(1) << 20;
/// Buffers in all, whatever the download's size: one filling, one being digested, and one
/// spare, since a write that bypasses the page cache waits for the disk and a third buffer lets
/// the digest go on meanwhile; more would only add memory.
constexpr size_t kBuffers = 3;

/// Writes one gathered piece, whole; false with `err` stops the stream.
using WriteFn = std::function<bool(std::string_view data, std::string* err)>;

/// Alignment of every buffer: enough for a write that bypasses the page cache on any device.
constexpr size_t kBufferAlign = 4096;

/// Frees a buffer taken with aligned_alloc.
struct FreeBytes {
  void operator()(char* p) const;  ///< std::free
};

/// One buffer and how much of it holds bytes.
struct Buffer {
  std::unique_ptr<char[], FreeBytes> bytes;  ///< kBufferBytes aligned to kBufferAlign, allocated on first use
  size_t used = 0;                ///< bytes held
};

/// A stream of bytes written in order in large pieces and digested in the same order.
struct Stream {
  WriteFn write;                        ///< where the gathered pieces go
  std::vector<Buffer> buffers;          ///< at most kBuffers
  Buffer* filling = nullptr;            ///< the buffer being filled, if any
  std::mutex mu;                        ///< guards everything below
  std::condition_variable changed;      ///< a buffer queued, digested, or the stream closing
  std::deque<Buffer*> queued;           ///< written buffers waiting for the digest, in order
  std::vector<Buffer*> spare;           ///< buffers free to fill
  bool closing = false;                 ///< no more buffers come: the worker ends once the queue is empty
  bool cancelled = false;               ///< the worker ends at once, the digest is abandoned
  bool digest_ok = true;                ///< false once the digest failed; `digest_err` says why
  std::string digest_err;               ///< why the digest failed
  bool write_failed = false;            ///< a write failed: nothing more is written
  std::string write_err;                ///< why it failed
  utils::Md5Stream md5;                 ///< over every byte queued, in order
  std::thread worker;                   ///< started with the first full buffer

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();  ///< cancels: stops the worker and drops the digest
};

/// Starts a stream that writes through `write`; a digest that cannot start is reported by Finish.
void Start(Stream* s, WriteFn write);
/// Appends `data`: copied into the current buffer; a full buffer is written, then queued for
/// the digest (waiting for a free buffer when all are taken). False with `err` when a write
/// failed (then and every later call).
bool Add(Stream* s, std::string_view data, std::string* err);
/// Why a stream could not finish: a failed write (its text), or a failed digest.
struct Broken {
  bool write_failed = false;  ///< a write failed, rather than the digest
  std::string text;           ///< why
};
/// Writes what is left, waits for the digest of everything and gives it as 32 lower-case hex
/// digits, freeing the buffers; or why it could not.
utils::Expected<std::string, Broken> Finish(Stream* s);
/// Stops the worker at once without finishing the digest (a transfer that failed half way);
/// safe to call more than once and after Finish.
void Cancel(Stream* s);
/// Drops every byte added so far and starts the digest afresh, keeping the writer and the
/// buffers: the stream is as after Start (a download that starts over from its first byte).
void Restart(Stream* s);

}  // namespace hashq
