// The cpp-httplib server of kelvane-localservice: plain or TLS, with its port held exclusively, every
// connection registered with a Connections watchdog, and a pool of workers that grows with the load.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

#include "connections.h"

namespace ls {

/// Workers always ready: four per core, at least 16.
std::size_t MinWorkers();

/// Workers at most: connections beyond this many wait for a free one.
std::size_t MaxWorkers();

/// Makes an HTTP server, or an HTTPS one when `tls_cert` is not empty, whose connections are
/// registered in `conns` (which must outlive it). Check is_valid() for the TLS files.
std::unique_ptr<httplib::Server> MakeServer(const std::string& tls_cert, const std::string& tls_key,
                                            Connections& conns);

/// Binds `host`:`port` (0: any free port) so that no other socket can listen on it at the same time;
/// gives the port, or -1 when it cannot be bound.
int BindExclusive(httplib::Server& server, const std::string& host, int port);

}  // namespace ls
