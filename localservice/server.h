// The HTTP side of kelvane-localservice: every request screened, errors answered as JSON, the
// request log and the endpoints, installed on a cpp-httplib server.
#pragma once

#include <cstdio>

#include <httplib.h>

#include "service.h"

namespace ls {

/// Registers every endpoint of `service` on `server`; one line per request goes to `log` unless null.
/// With `address_from_request`, addresses in replies name the address each request came to.
void InstallRoutes(httplib::Server& server, Service& service, std::FILE* log, bool address_from_request = false);

}  // namespace ls
