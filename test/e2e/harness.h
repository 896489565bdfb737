// Runs the real kelvane process and scripted HTTP servers on 127.0.0.1 for end-to-end tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "utils/utils.h"

namespace e2e {

/// What one run of the program gave.
struct RunResult {
  int status = -1;   ///< exit status; 128+N when killed by signal N
  std::string out;   ///< standard output
  std::string err;   ///< standard error
  bool timed_out = false;
};

/// Runs build/kelvane with `args` in `cwd` (the test's own when empty), killing it after `timeout_s`;
/// `started`, when given, receives the process ID as soon as it runs. The program gets the test's
/// environment without its proxy and certificate store variables.
RunResult Run(const std::vector<std::string>& args, const std::string& cwd = "", int timeout_s = 120,
              std::atomic<int>* started = nullptr);

/// Variables to set for one run, as name and value.
using Env = std::vector<std::pair<std::string, std::string>>;
/// Run with the variables `env` added to the environment.
RunResult RunWithEnv(const std::vector<std::string>& args, const Env& env, const std::string& cwd = "",
                     int timeout_s = 120, std::atomic<int>* started = nullptr);

/// The program's entry run in this process instead of a child, in `cwd`, with `env` set meanwhile
/// (the proxy and certificate variables of the test's environment dropped, as for a child) and
/// every wait of the job on `clock`: for the tests of the polls and retries, which would otherwise
/// sleep for real. Standard output and error are captured; one such run per test process, as the
/// program keeps some of its state for the rest of its run.
RunResult RunHere(const std::vector<std::string>& args, const std::string& cwd, const utils::Clock& clock,
                  const Env& env = {});

/// Run with `env` added, as user and group ID `uid` when it is not -1 (the test must be root).
RunResult RunAs(const std::vector<std::string>& args, const Env& env, int uid, const std::string& cwd = "",
                int timeout_s = 120, std::atomic<int>* started = nullptr);

/// Runs the program under `wrapper`, a command given by its full path and its options (such as
/// setpriv changing to another user): the copy of the program every user can run follows them,
/// then `args`. Otherwise as RunWithEnv.
RunResult RunWrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args, const Env& env,
                     const std::string& cwd = "", int timeout_s = 120, std::atomic<int>* started = nullptr);

/// A request as a scripted server saw it.
struct Seen {
  std::string method, path, query, body;   ///< query as sent (raw), body decoded from chunks
  std::multimap<std::string, std::string> headers;
  std::vector<std::pair<std::string, std::string>> params;  ///< query values, decoded
  int64_t at_ms = 0;  ///< milliseconds since the server started
};

/// An in-process HTTP server on 127.0.0.1 with a free port; handlers are set before Start.
struct Server {
  httplib::Server svr;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::vector<Seen> seen;  ///< every request, in arrival order (use Requests())
  int64_t start_ms = 0;
  bool stopped_ = false;  ///< set by Stop()

  Server();
  ~Server();  ///< Stop()
  /// Stops the server and joins its thread; later calls do nothing (a second stop of a
  /// cpp-httplib server fails an assertion).
  void Stop();
  /// Binds to a free port on 127.0.0.1 and serves on a thread until destroyed.
  void Start();
  /// "http://127.0.0.1:PORT".
  std::string URL() const;
  /// A copy of the requests seen so far.
  std::vector<Seen> Requests();
  /// The requests whose path equals `path`.
  std::vector<Seen> Requests(const std::string& path);
};

/// A fresh temporary directory, removed with its content when the object goes.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

/// Writes `content` to `path`.
void WriteFile(const std::string& path, const std::string& content);
/// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
/// True when `path` exists.
bool Exists(const std::string& path);
/// MD5 hex of `bytes`.
std::string Md5Hex(const std::string& bytes);
/// Lines of `text` (without their line feeds).
std::vector<std::string> Lines(const std::string& text);
/// The log lines of `err` reduced to their level tag and message (prefix, date and time removed).
std::vector<std::string> Messages(const std::string& err);
/// True when `text` has the form of `shape`: '9' a digit, 'A' a letter or digit, 'x' a lower-case
/// hex digit, any other character itself.
bool Shaped(std::string_view text, std::string_view shape);
/// Length of the log prefix "[host] TAG YYYY/MM/DD HH:MM:SS " that starts `line`; 0 when none does.
size_t LogPrefixLength(const std::string& line);
/// True when `text` holds `needle`.
inline bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace e2e
