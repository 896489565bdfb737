// Pieces shared by the end-to-end tests that script a protection service.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

/// Sends a JSON reply with `code`.
void Reply(httplib::Response& res, const std::string& json, int code = 200);

/// One part of a multipart/form-data body.
struct Part {
  std::string name, filename, content_type, value;
};

/// What a POST handler received: the raw body, or the form parts of a multipart body.
struct Received {
  std::string body;         ///< raw body (chunks decoded) when it is not a form
  std::vector<Part> parts;  ///< the parts in the order sent, for a multipart form
};

/// Registers a POST handler on the path pattern `path` that stores what it receives, then calls `reply`.
void PostRaw(Server& s, const std::string& path, std::vector<Received>* got,
             std::function<void(const httplib::Request&, httplib::Response&)> reply);
/// The header value `name` of a seen request, empty when absent.
std::string Header(const Seen& s, const std::string& name);

/// A status reply for a complete task whose file is served by `host` at `url`.
std::string Complete(const std::string& task, const std::string& host, const std::string& url, const std::string& md5,
                     const std::string& backup = "");
/// A status reply for a running task with `message`.
std::string Running(const std::string& task, const std::string& message = "post success");

/// A free TCP port on 127.0.0.1: free when asked, for a server that binds it right after.
int FreePort();
/// True when something accepts connections on 127.0.0.1:`port`.
bool Accepts(int port);
/// Starts `argv` (a program found on PATH) as a child and waits up to 10 s until each of `ports`
/// accepts: the child's pid, or -1 when it ended first or did not accept in time (then stopped).
pid_t StartListening(const std::vector<std::string>& argv, const std::vector<int>& ports);
/// Stops a child that StartListening started (SIGTERM, then reaped) and sets `*pid` to -1.
void StopChild(pid_t* pid);

/// The log messages (tag and text) of a run, one per line.
std::string Joined(const std::vector<std::string>& lines);

/// kelvane-localservice started with `args` (give it an --account), on a free loopback port;
/// stopped (SIGTERM) and reaped when the object goes.
struct LocalService {
  pid_t pid = -1;
  std::string url;  ///< its address as it printed it; empty when it did not start
  TempDir logs;

  explicit LocalService(const std::vector<std::string>& args);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  /// What it wrote to standard error.
  std::string Log() { return ReadFile(logs / "service.log"); }
};

}  // namespace e2e
