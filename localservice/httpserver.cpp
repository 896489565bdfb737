#include "httpserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ls {
namespace {

// cpp-httplib hands each accepted connection to a task queue as one job that serves the connection
// to its end. A fixed pool lets as many slow clients as it has threads stall everyone else, so this
// one starts another thread whenever a job finds none idle, up to MaxWorkers.
struct GrowingPool : httplib::TaskQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::list<std::thread> threads;
  std::size_t idle = 0;
  bool down = false;

  explicit GrowingPool(std::size_t n) {
    std::lock_guard lock(mu);
    while (threads.size() < n) Spawn();
  }
  void Spawn() {  // under `mu`
    ++idle;
    threads.emplace_back([this] { Work(); });
  }
  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      ready.wait(lock, [&] { return down || !jobs.empty(); });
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
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(fn));
      if (idle < jobs.size() && threads.size() < MaxWorkers()) Spawn();
    }
    ready.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu);
      down = true;
    }
    ready.notify_all();
    for (auto& t : threads) t.join();
  }
};

// Both servers below serve one connection as cpp-httplib's own process_and_close_socket does, with
// the connection registered for the watchdog and each request's start marked: the library offers
// no other hook that sees a connection's socket. The socket is unregistered before it is closed, so
// the watchdog never shuts down a descriptor number that a new connection has taken over.
struct TrackedServer : httplib::Server {
  Connections* conns = nullptr;

  bool process_and_close_socket(socket_t sock) override {
    Connection c;
    OpenConnection(*conns, sock, &c);
    bool ret = httplib::detail::process_server_socket(
        svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_, read_timeout_usec_,
        write_timeout_sec_, write_timeout_usec_,
        [this](httplib::Stream& strm, bool close_connection, bool& connection_closed) {
          RequestStarts();
          bool ok = process_request(strm, close_connection, connection_closed, nullptr);
          if (TakeCloseAfterReply()) connection_closed = true;
          return ok;
        });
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
      ret = httplib::detail::process_server_socket_ssl(
          svr_sock_, ssl, sock, keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_,
          read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
          [this, ssl](httplib::Stream& strm, bool close_connection, bool& connection_closed) {
            RequestStarts();
            bool ok = process_request(strm, close_connection, connection_closed,
                                      [ssl](httplib::Request& req) { req.ssl = ssl; });
            if (TakeCloseAfterReply()) connection_closed = true;
            return ok;
          });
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

std::size_t MaxWorkers() { return 8 * MinWorkers(); }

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
