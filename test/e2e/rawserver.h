// A bare TCP server on 127.0.0.1 for replies that an HTTP library would never send: cut short,
// lying about their length, or never coming at all.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

/// Reads from `fd` until `marker` has arrived, the peer closes, `limit` bytes were read or the
/// socket's read time limit passes; returns everything read.
std::string ReadUntil(int fd, std::string_view marker, size_t limit = 1 << 20);
/// Reads from `fd` until at least `n` bytes arrived, the peer closes or the read time limit passes.
std::string ReadAtLeast(int fd, size_t n);
/// Reads and drops whatever arrives until the peer closes or `max_ms` milliseconds pass.
void WaitForClose(int fd, int max_ms);
/// Writes all of `bytes` to `fd`; errors (a peer that went away) are ignored.
void WriteAll(int fd, std::string_view bytes);

/// Serves one connection at a time on a thread: each accepted socket goes to `script`, then is
/// closed. Sockets time out reads and writes after 5 s, and the server stops by itself after
/// `lifetime_s` seconds, so a broken test cannot hang on it.
struct RawServer {
  using Script = std::function<void(int fd)>;

  explicit RawServer(Script script, int lifetime_s = 30);
  ~RawServer();  ///< stops accepting, cuts a connection still being served, joins the thread
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string URL() const;
  /// How many connections were accepted so far.
  int Connections() const { return accepted_; }

  int port = 0;

 private:
  void Serve(int lifetime_s);

  Script script_;
  int listen_fd_ = -1;
  std::mutex mu_;    // guards conn_fd_ against closing while the destructor cuts it
  int conn_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace e2e
