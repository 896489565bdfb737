// The routes of kelvane-localservice: each endpoint's request read from the connection and handed
// to the request rules of service.h, and their reply sent.
#pragma once

#include <httplib.h>

#include "service.h"

namespace ls {

/// Registers the endpoints of `service` on `server`, the catch-all routes (downloads, and 404 for
/// any other body) last. With `address_from_request`, addresses in status replies name the
/// address each request came to.
void InstallEndpoints(httplib::Server& server, Service& service, bool address_from_request);

}  // namespace ls
