// One connection of the HTTP engine from its first byte to its close: requests read and screened,
// handed to the routes, bodies fed to them piece by piece, replies written; plain or TLS.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/connections.h"
#include "http/engine.h"

namespace ls {

/// What every session of an engine shares; fixed while it serves.
struct SessionContext {
  RouteFn route;                      ///< the routes
  std::FILE* log = nullptr;           ///< request log; null: none
  std::vector<std::string> fronts;    ///< trusted fronts' addresses
  Connections* conns = nullptr;       ///< where each connection is registered
};

/// Serves a plain connection until it ends.
boost::asio::awaitable<void> ServePlain(const SessionContext& ctx, boost::asio::ip::tcp::socket sock);

/// Serves a TLS connection, from its handshake, until it ends.
boost::asio::awaitable<void> ServeTls(const SessionContext& ctx, boost::asio::ssl::context& tls,
                                      boost::asio::ip::tcp::socket sock);

}  // namespace ls
