// The cpp-httplib servers of kelvane-localservice: every connection registered with the watchdog and
// served over one stream kept for its life, a worker pool that grows and shrinks, the exclusive port.
#include "httpserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ls {
namespace {

// cpp-httplib hands each accepted connection to a task queue as one job that serves the connection
// to its end. A fixed pool lets as many slow clients as it has threads stall everyone else, so this
// one starts another thread whenever a job finds none idle, up to MaxWorkers, and a thread beyond
// MinWorkers that has been idle for kIdleExit ends, so the pool (and its stacks) follows the
// connections it holds and returns to its idle size after a burst.
constexpr std::chrono::milliseconds kIdleExit{2000};

struct GrowingPool : httplib::TaskQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::list<std::thread> threads;   // running
  std::list<std::thread> finished;  // ended by themselves, to be joined
  std::size_t idle = 0;
  bool down = false;

  explicit GrowingPool(std::size_t n) {
    std::lock_guard lock(mu);
    while (threads.size() < n) Spawn();
  }
  void Spawn() {  // under `mu`; the new thread waits for `mu` before it looks at its own entry
    ++idle;
    threads.emplace_back();
    auto self = std::prev(threads.end());
    *self = std::thread([this, self] { Work(self); });
  }
  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu);
    for (;;) {
      if (!ready.wait_for(lock, kIdleExit, [&] { return down || !jobs.empty(); })) {
        if (threads.size() <= MinWorkers()) continue;
        --idle;
        finished.splice(finished.end(), threads, self);
        return;
      }
      if (jobs.empty()) return;  // down and nothing left
      auto job = std::move(jobs.front());
      jobs.pop_front();
      --idle;
      lock.unlock();
      job();
      lock.lock();
      ++idle;
    }
  }
  void enqueue(std::function<void()> fn) override {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(fn));
      if (idle < jobs.size() && threads.size() < MaxWorkers()) Spawn();
      ended.swap(finished);
    }
    ready.notify_one();
    for (auto& t : ended) t.join();  // each has left Work already, or is about to
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu);
      down = true;
    }
    ready.notify_all();
    // Threads still running may retire into `finished` while being waited for: join until both are empty.
    for (;;) {
      std::list<std::thread> all;
      {
        std::lock_guard lock(mu);
        all.splice(all.end(), finished);
        for (auto& t : threads) all.push_back(std::move(t));
        threads.clear();
      }
      if (all.empty()) break;
      for (auto& t : all) t.join();
    }
  }
};

// A connection's byte stream over the library's socket or TLS stream, kept for the connection's
// whole life: bytes read ahead stay for the next request, so pipelined requests are answered in
// order rather than lost with a stream made afresh for each request. While a request's line and
// headers are read, each byte is looked at (HeaderByte): a request whose headers grow past their
// limit gets a failed read, which the library answers with an error and ends the connection.
struct ConnStream : httplib::Stream {
  httplib::Stream& inner;
  Connection& conn;
  SSL* ssl = nullptr;  // bytes TLS has decrypted but not handed out count as read ahead
  std::vector<char> buf = std::vector<char>(16 * 1024);
  std::size_t off = 0, len = 0;

  ConnStream(httplib::Stream& s, Connection& c, SSL* tls = nullptr) : inner(s), conn(c), ssl(tls) {}

  bool ReadAhead() const { return off < len || (ssl && SSL_pending(ssl) > 0); }
  bool is_readable() const override { return off < len || inner.is_readable(); }
  bool is_writable() const override { return inner.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    const bool headers = conn.phase == Phase::Headers;
    if (off == len && !headers && size >= buf.size()) return inner.read(ptr, size);  // a body in bulk
    if (off == len) {
      ssize_t n = inner.read(buf.data(), buf.size());
      if (n <= 0) return n;
      off = 0;
      len = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, len - off);
    if (headers) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!HeaderByte(conn.shape, buf[off + i])) return -1;
      }
    }
    std::memcpy(ptr, buf.data() + off, n);
    off += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override { return inner.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner.socket(); }
};

// Serves the requests of one connection as the library's own keep-alive loop does, over one
// ConnStream, with each request's start marked for the watchdog.
template <class Serve>
bool ServeConnection(const std::atomic<socket_t>& svr_sock, socket_t sock, std::size_t max_count,
                     time_t keep_alive_sec, ConnStream& strm, Serve serve) {
  bool ret = false;
  for (std::size_t count = max_count; svr_sock != INVALID_SOCKET && count > 0; --count) {
    if (!strm.ReadAhead() && !httplib::detail::keep_alive(sock, keep_alive_sec)) break;
    bool connection_closed = false;
    RequestStarts();
    ret = serve(strm, count == 1, connection_closed);
    if (TakeCloseAfterReply()) connection_closed = true;
    if (!ret || connection_closed) break;
  }
  return ret;
}

// Both servers below serve one connection as cpp-httplib's own process_and_close_socket does, with
// the connection registered for the watchdog: the library offers no other hook that sees a
// connection's socket. The socket is unregistered before it is closed, so the watchdog never shuts
// down a descriptor number that a new connection has taken over.
struct TrackedServer : httplib::Server {
  Connections* conns = nullptr;

  bool process_and_close_socket(socket_t sock) override {
    Connection c;
    OpenConnection(*conns, sock, &c);
    bool ret = false;
    {
      httplib::detail::SocketStream socket_stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                                  write_timeout_usec_);
      ConnStream strm(socket_stream, c);
      ret = ServeConnection(svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, strm,
                            [this](httplib::Stream& s, bool close_connection, bool& connection_closed) {
                              return process_request(s, close_connection, connection_closed, nullptr);
                            });
    }
    CloseConnection(*conns);
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ret;
  }
};

struct TrackedTlsServer : httplib::SSLServer {
  Connections* conns = nullptr;
  std::mutex ctx_mu;  // guards the SSL context as the library's own (private) mutex would

  TrackedTlsServer(const char* cert, const char* key) : httplib::SSLServer(cert, key) {}

  bool process_and_close_socket(socket_t sock) override {
    Connection c;
    OpenConnection(*conns, sock, &c);
    SSL* ssl = httplib::detail::ssl_new(
        sock, ssl_context(), ctx_mu,
        [&](SSL* s) {
          return httplib::detail::ssl_connect_or_accept_nonblocking(sock, s, SSL_accept, read_timeout_sec_,
                                                                    read_timeout_usec_);
        },
        [](SSL*) { return true; });
    bool ret = false;
    if (ssl) {
      {
        httplib::detail::SSLSocketStream tls_stream(sock, ssl, read_timeout_sec_, read_timeout_usec_,
                                                    write_timeout_sec_, write_timeout_usec_);
        ConnStream strm(tls_stream, c, ssl);
        ret = ServeConnection(svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, strm,
                              [this, ssl](httplib::Stream& s, bool close_connection, bool& connection_closed) {
                                return process_request(s, close_connection, connection_closed,
                                                       [ssl](httplib::Request& req) { req.ssl = ssl; });
                              });
      }
      httplib::detail::ssl_delete(ctx_mu, ssl, ret);
    }
    CloseConnection(*conns);
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ret;
  }
};

}  // namespace

std::size_t MinWorkers() { return std::max<std::size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency())); }

std::size_t MaxWorkers() { return std::max<std::size_t>(1024, 8 * MinWorkers()); }

std::unique_ptr<httplib::Server> MakeServer(const std::string& tls_cert, const std::string& tls_key,
                                            Connections& conns) {
  std::unique_ptr<httplib::Server> server;
  if (!tls_cert.empty()) {
    auto tls = std::make_unique<TrackedTlsServer>(tls_cert.c_str(), tls_key.c_str());
    tls->conns = &conns;
    server = std::move(tls);
  } else {
    auto plain = std::make_unique<TrackedServer>();
    plain->conns = &conns;
    server = std::move(plain);
  }
  server->new_task_queue = [] { return new GrowingPool(MinWorkers()); };
  return server;
}

int BindExclusive(httplib::Server& server, const std::string& host, int port) {
  // cpp-httplib sets SO_REUSEPORT by default, which lets a second process listen on the same port
  // and take half of the connections. SO_REUSEADDR alone only allows a rebind over connections of
  // an earlier run that are still closing.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (port == 0) return server.bind_to_any_port(host);
  return server.bind_to_port(host, port) ? port : -1;
}

}  // namespace ls
