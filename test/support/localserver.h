// Test-only: an HTTP server on 127.0.0.1 for the unit tests, started and stopped with bounded waits.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "testca.h"

namespace testutil {

/// A cpp-httplib server on a free loopback port, serving on its own thread.
struct LocalServer {
  httplib::Server srv;  ///< add the handlers before Start
  std::thread thread;   ///< runs the server
  int port = 0;         ///< the bound port once started

  /// Binds a free port and waits up to 10 s for the server to run; false when it did not.
  bool Start() {
    port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    thread = std::thread([this] { srv.listen_after_bind(); });
    return testca::WaitUntilRunning(srv);
  }
  /// The address of the server, "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  /// Stops the server and joins its thread; later calls do nothing (a second stop of a
  /// cpp-httplib server fails an assertion).
  void Stop() {
    if (!stopped) srv.stop();
    stopped = true;
    if (thread.joinable()) thread.join();
  }
  ~LocalServer() { Stop(); }

 private:
  bool stopped = false;
};

}  // namespace testutil
