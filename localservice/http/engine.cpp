// The HTTP engine: one io_context run by a few threads, an accept loop that spawns a coroutine
// per connection, the TLS context, the exclusive port.
#include "http/engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "http/session.h"

namespace ls {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Engine {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  SessionContext ctx;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> AcceptLoop(Engine& e) {
  for (;;) {
    auto [ec, sock] = co_await e.acceptor.async_accept(kTuple);
    if (!e.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or another passing fault): the connection waits in the queue.
      asio::steady_timer pause(e.io, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    // A reply goes out in one write, so Nagle's algorithm only delays it.
    sock.set_option(tcp::no_delay(true), ignored);
    if (e.tls) {
      asio::co_spawn(e.io, ServeTls(e.ctx, *e.tls, std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(e.io, ServePlain(e.ctx, std::move(sock)), asio::detached);
    }
  }
}

// The address `host` names: a literal, or the first the resolver gives.
bool AddressOf(asio::io_context& io, const std::string& host, asio::ip::address* out) {
  boost::system::error_code ec;
  *out = asio::ip::make_address(host, ec);
  if (!ec) return true;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return false;
  *out = results.begin()->endpoint().address();
  return true;
}

}  // namespace

std::shared_ptr<Engine> MakeEngine(const EngineSettings& settings, Connections& conns, std::string* err) {
  auto e = std::make_shared<Engine>();
  e->ctx.log = settings.log;
  e->ctx.fronts = settings.fronts;
  e->ctx.conns = &conns;
  if (!settings.tls_cert.empty()) {
    e->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    e->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3);
    boost::system::error_code ec;
    e->tls->use_certificate_chain_file(settings.tls_cert, ec);
    if (!ec) e->tls->use_private_key_file(settings.tls_key, asio::ssl::context::pem, ec);
    if (ec) {
      *err = "cannot load the TLS certificate or key";
      return nullptr;
    }
  }
  return e;
}

int BindEngine(Engine& e, const std::string& host, int port) {
  asio::ip::address addr;
  if (!AddressOf(e.io, host, &addr)) return -1;
  const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  boost::system::error_code ec;
  e.acceptor.open(ep.protocol(), ec);
  // SO_REUSEADDR alone only allows a rebind over connections of an earlier run that are still
  // closing; without SO_REUSEPORT no second process can listen on the same port.
  if (!ec) e.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) e.acceptor.bind(ep, ec);
  // A long listen queue keeps a burst of connections from waiting for SYN retransmissions.
  if (!ec) e.acceptor.listen(4096, ec);
  if (ec) {
    e.acceptor.close(ec);
    return -1;
  }
  return e.acceptor.local_endpoint(ec).port();
}

void RunEngine(Engine& e, RouteFn route, int threads) {
  e.ctx.route = std::move(route);
  asio::co_spawn(e.io, AcceptLoop(e), asio::detached);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&e] { e.io.run(); });
  e.io.run();
  for (auto& t : extra) t.join();
}

void StopEngine(Engine& e) {
  asio::post(e.io, [&e] {
    boost::system::error_code ec;
    e.acceptor.close(ec);
  });
}

int DefaultThreads() { return static_cast<int>(std::max(4u, std::thread::hardware_concurrency())); }

}  // namespace ls
