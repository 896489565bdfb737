// The HTTP engine of kelvane-localservice: an event-driven server on Boost.Asio whose requests
// are parsed by Boost.Beast, plain or TLS, with its port held exclusively and every connection
// registered with the Connections watchdog. The routes see plain Request and Response values.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/connections.h"
#include "rules/routes.h"

namespace ls {

/// The server; made by MakeEngine, used through the functions below.
struct Engine;

/// What the engine hands each request to: the exchange for a request whose headers are read.
using RouteFn = std::function<Exchange(const Request&)>;

/// How the engine serves.
struct EngineSettings {
  std::string tls_cert, tls_key;     ///< PEM files; both empty: plain HTTP
  std::vector<std::string> fronts;   ///< addresses of trusted fronts: their X-Forwarded-For is the client
  std::FILE* log = nullptr;          ///< one line per request; null: none
};

/// Makes a server whose connections are registered in `conns` (which must outlive it); null,
/// with the cause in `err`, when the TLS certificate or key cannot be loaded.
std::shared_ptr<Engine> MakeEngine(const EngineSettings& settings, Connections& conns, std::string* err);

/// Binds `host`:`port` (0: any free port) so that no other socket can listen on it at the same
/// time; gives the port, or -1 when it cannot be bound.
int BindEngine(Engine& engine, const std::string& host, int port);

/// Serves with `threads` threads until StopEngine and the end of every connection.
void RunEngine(Engine& engine, RouteFn route, int threads);

/// Stops taking new connections; those open end as the watchdog's stop closes them (BeginStop).
/// Safe from any thread, also before RunEngine.
void StopEngine(Engine& engine);

/// How many threads serve by default: one per core, at least 4.
int DefaultThreads();

}  // namespace ls
