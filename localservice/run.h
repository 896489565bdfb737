// kelvane-localservice from start to stop: data directory, server, watchdog, signals.
#pragma once

#include "options.h"

namespace ls {

/// Serves until SIGINT or SIGTERM; prints the served address as the first line on standard output.
/// Returns the exit status: 0 after a signal, 1 when the service could not start or failed.
int RunService(const Options& options);

}  // namespace ls
