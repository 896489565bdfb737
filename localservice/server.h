// The HTTP side of kelvane-localservice: routes, request log, start and stop.
#pragma once

#include <cstdio>

#include <httplib.h>

#include "options.h"
#include "service.h"

namespace ls {

/// Registers every endpoint of `service` on `server`; one line per request goes to `log` unless null.
void InstallRoutes(httplib::Server& server, Service& service, std::FILE* log);

/// Serves until SIGINT or SIGTERM; prints the served address as the first line on standard output.
/// Returns the exit status: 0 after a signal, 1 when the service could not start or failed.
int RunService(const Options& options);

}  // namespace ls
