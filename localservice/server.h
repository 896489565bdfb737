// The HTTP side of kelvane-localservice: routes and the request log.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <httplib.h>

#include "service.h"

namespace ls {

/// Registers every endpoint of `service` on `server`; one line per request goes to `log` unless null.
/// With `address_from_request`, addresses in replies name the address each request came to.
void InstallRoutes(httplib::Server& server, Service& service, std::FILE* log, bool address_from_request = false);

/// `t` as seconds of the monotonic clock with six decimals, as each request log line starts.
std::string MonotonicText(std::chrono::steady_clock::time_point t);

}  // namespace ls
