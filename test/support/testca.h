// Test certificates made with the openssl tool at test time, and a bounded wait for a test server.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace testca {

/// The files of a test certificate authority and of the server certificates it signed.
struct TestCA {
  std::string ca;                        ///< the authority's certificate (PEM), to trust
  std::string ca_dir;                    ///< a hashed directory holding only `ca` (for SSL_CERT_DIR)
  std::string other_ca;                  ///< an unrelated authority's certificate, which signed none below
  std::string cert, key;                 ///< for IP:127.0.0.1, valid today
  std::string wrong_host_cert, wrong_host_key;  ///< for DNS:otherhost.example only
  std::string expired_cert, expired_key;        ///< for IP:127.0.0.1, expired yesterday
};

/// True when the openssl tool can be run.
bool HaveOpenssl();

/// Makes the authority and its certificates in the existing directory `dir` (about a second);
/// false with `err` set when openssl failed.
bool Make(const std::string& dir, TestCA* out, std::string* err);

/// Waits until `server.is_running()` (a cpp-httplib server started on another thread), at most
/// `limit`; false when it did not start in time.
template <class Server>
bool WaitUntilRunning(Server& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testca
