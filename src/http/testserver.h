// Test-only: the loopback HTTP server and the small helpers the tests of the http module share.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "pattern.h"
#include "testca.h"

namespace http::testserver {

/// `n` bytes of a fixed pattern that repeats no short run (test/support/pattern.h).
using testutil::Pattern;

/// What the server saw of the last POST.
struct Seen {
  std::string body, content_length, transfer_encoding, content_type, user_agent;
  bool has_expect = false, has_content_type = false, has_content_length = false;
};

/// An httplib server on 127.0.0.1 with the routes the tests use, stopped on destruction.
class TestServer {
 public:
  TestServer() {
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/404");
    });
    srv_.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    srv_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    // Promises 100000 bytes, sends 10, then drops the connection.
    srv_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    srv_.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      // The bound only keeps a broken test from hanging; the test releases the handler.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // Sends a POST on to /echo, keeping its method and body.
    srv_.Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    });
    srv_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.body = req.body;
      seen_.has_expect = req.has_header("Expect");
      seen_.has_content_type = req.has_header("Content-Type");
      seen_.content_type = req.get_header_value("Content-Type");
      seen_.has_content_length = req.has_header("Content-Length");
      seen_.content_length = req.get_header_value("Content-Length");
      seen_.transfer_encoding = req.get_header_value("Transfer-Encoding");
      seen_.user_agent = req.get_header_value("User-Agent");
      ++posts_;
      res.status = 201;
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // Where a POST sent on as a GET would land.
    srv_.Get("/echo", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++gets_;
      res.status = 404;
    });
    srv_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    if (!testca::WaitUntilRunning(srv_)) ADD_FAILURE() << "the test server did not start";
  }
  ~TestServer() {
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Seen LastPost() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  /// How many POST and GET requests reached /echo.
  std::pair<int, int> EchoCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    return {posts_, gets_};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  const std::string& Big() const { return big_; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Seen seen_;
  int posts_ = 0, gets_ = 0;
  std::string big_ = Pattern(3 << 20);
};

/// A socket bound on loopback that does not listen: connecting to its port is refused at once, and
/// no other program can take the port while it stays open. Gives the descriptor, or -1.
inline int RefusingPort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

/// Sets or clears an environment variable for the life of the object, then restores it.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

/// Makes a fresh directory under /tmp, named in `dir`, and the test certificates in it; false
/// with `err` when either fails.
inline bool MakeCertificates(std::string* dir, testca::TestCA* ca, std::string* err) {
  char tmpl[] = "/tmp/http_test_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *err = "mkdtemp failed";
    return false;
  }
  *dir = tmpl;
  return testca::Make(*dir, ca, err);
}

}  // namespace http::testserver
