// The request log of kelvane-localservice: the arrival time and note of the request each worker
// thread handles, and the line written when its reply has gone.
#include "requestlog.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "connections.h"

namespace ls {
namespace {

// The request this worker thread is handling, for the request log: when it arrived (after its
// headers were read) and what the log line adds about it.
thread_local std::chrono::steady_clock::time_point request_start;
thread_local std::string request_note;

}  // namespace

void RequestArrived() {
  request_start = std::chrono::steady_clock::now();
  request_note.clear();
}

void SetRequestNote(const std::string& note) { request_note = note; }

std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' ? '?' : c);
  }
  return out.empty() ? "-" : out;
}

void LogRequest(std::FILE* log, const httplib::Request& req, const httplib::Response& res) {
  // A request refused before routing has no arrival time of its own.
  auto start = request_start;
  if (start == std::chrono::steady_clock::time_point{}) start = std::chrono::steady_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  request_start = {};
  // A streamed file has no body string; httplib keeps its length in content_length_.
  std::size_t bytes = res.body.empty() ? res.content_length_ : res.body.size();
  // A request refused while its headers were read has no address from the library: ask the socket.
  std::string client = req.remote_addr;
  if (client.empty()) {
    if (const Connection* conn = CurrentConnection()) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      char host[NI_MAXHOST];
      if (getpeername(conn->sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0)
        client = host;
    }
  }
  const std::string agent = req.has_header("User-Agent") ? "\"" + Printable(req.get_header_value("User-Agent")) + "\""
                                                         : std::string("-");
  // One write per line, so lines from parallel requests do not mix.
  std::string line = MonotonicText(start) + " " + Printable(req.method) + " " + Printable(req.path) + " " +
                     std::to_string(res.status) + " " + std::to_string(bytes) + " bytes " + std::to_string(ms) +
                     " ms agent " + agent + " client " + Printable(client) + request_note + "\n";
  request_note.clear();
  std::fwrite(line.data(), 1, line.size(), log);
}

std::string MonotonicText(std::chrono::steady_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

}  // namespace ls
