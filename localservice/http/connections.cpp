// The open connections and their deadlines: what each worker thread registers about the connection
// it serves, and the watchdog that closes the late ones and, at a stop, the rest.
#include "http/connections.h"

#include <sys/socket.h>

#include <string>

#include "requestlog.h"

namespace ls {
namespace {

// Runs `f` on `c` under its registry's lock.
template <class F>
void WithLock(Connection& c, F f) {
  if (c.owner == nullptr) return;
  std::lock_guard lock(c.owner->mu);
  f(*c.owner, c);
}

Clock::time_point BodyDeadline(const RequestLimits& limits, const Connection& c) {
  auto allowed = limits.body_grace + std::chrono::milliseconds(c.body_bytes * 1000 / limits.body_min_rate);
  return c.body_start + allowed;
}

}  // namespace

void OpenConnection(Connections& conns, int sock, Connection* c) {
  c->owner = &conns;
  c->sock = sock;
  c->phase = Phase::Headers;  // a TLS handshake counts as part of the first request
  c->deadline = Clock::now() + conns.limits.header_time;
  std::lock_guard lock(conns.mu);
  conns.open[sock] = c;
}

void CloseConnection(Connection& c) {
  if (c.owner == nullptr) return;
  std::lock_guard lock(c.owner->mu);
  c.owner->open.erase(c.sock);
  c.owner = nullptr;
}

bool HeaderByte(HeaderShape& shape, char c) {
  if (shape.too_large) return false;
  if (++shape.bytes > kMaxHeaderBytes) shape.too_large = true;
  if (c == '\0') shape.nul = true;
  // A blank at the start of a line after the request line continues the line before it.
  if (shape.at_line_start && shape.lines > 0 && (c == ' ' || c == '\t')) shape.folded = true;
  shape.at_line_start = c == '\n';
  if (c == '\n' && ++shape.lines > kMaxHeaderLines + 2) shape.too_large = true;  // + request line, blank line
  return !shape.too_large;
}

void AwaitRequest(Connection& c) {
  WithLock(c, [](Connections& conns, Connection& c) {
    c.phase = Phase::Idle;
    c.deadline = Clock::now() + conns.limits.idle_time;
  });
}

void RequestStarts(Connection& c) {
  WithLock(c, [](Connections& conns, Connection& c) {
    c.phase = Phase::Headers;
    c.deadline = Clock::now() + conns.limits.header_time;
  });
}

void HeadersRead(Connection& c, bool has_body) {
  WithLock(c, [has_body](Connections& conns, Connection& c) {
    if (!has_body) {
      c.phase = Phase::Working;
      return;
    }
    c.phase = Phase::Body;
    c.body_start = Clock::now();
    c.body_bytes = 0;
    c.deadline = BodyDeadline(conns.limits, c);
  });
}

void BodyBytes(Connection& c, uint64_t n) {
  WithLock(c, [n](Connections& conns, Connection& c) {
    if (c.phase != Phase::Body) return;
    c.body_bytes += n;
    c.deadline = BodyDeadline(conns.limits, c);
  });
}

void RequestRead(Connection& c) {
  WithLock(c, [](Connections&, Connection& c) { c.phase = Phase::Working; });
}

void Sending(Connection& c) {
  WithLock(c, [](Connections& conns, Connection& c) {
    c.phase = Phase::Sending;
    c.deadline = Clock::now() + conns.limits.send_stall;
  });
}

void Closing(Connection& c) {
  WithLock(c, [](Connections& conns, Connection& c) {
    c.phase = Phase::Closing;
    c.deadline = Clock::now() + conns.limits.linger_time;
  });
}

int CutOverdue(Connections& conns, Clock::time_point now) {
  int cut = 0;
  std::string report;
  {
    std::lock_guard lock(conns.mu);
    const bool all = conns.stopping && now >= conns.stop_deadline;
    int idle_cut = 0;
    for (auto& [sock, c] : conns.open) {
      if (c->cut) continue;
      // A stop closes connections that wait for a next request at once: no request is lost.
      if (conns.stopping && (c->phase == Phase::Idle || c->phase == Phase::Closing)) {
        ::shutdown(sock, SHUT_RDWR);
        c->cut = true;
        ++idle_cut;
        continue;
      }
      const bool late = c->phase != Phase::Working && now >= c->deadline;
      if (!all && !late) continue;
      // The worker sees its reads and writes fail and ends the connection; the socket stays open
      // (and so cannot be reused by another connection) until the worker unregisters it.
      ::shutdown(sock, SHUT_RDWR);
      c->cut = true;
      ++cut;
      if (!all && (c->phase == Phase::Headers || c->phase == Phase::Body)) {
        report += std::string("kelvane-localservice: warning: closed a connection whose request ") +
                  (c->phase == Phase::Headers ? "headers" : "body") + " came too slowly\n";
      }
      if (!all && c->phase == Phase::Sending) {
        report += "kelvane-localservice: warning: closed a connection that did not take its reply\n";
      }
    }
    if (all && cut > 0) report += "kelvane-localservice: closed " + std::to_string(cut) + " connection(s) at stop\n";
    conns.cut_count += cut + idle_cut;
  }
  std::size_t from = 0;
  for (std::size_t eol; (eol = report.find('\n', from)) != std::string::npos; from = eol + 1) {
    const std::string line = report.substr(from, eol - from);
    LogLine(conns.log, line.find("warning:") != std::string::npos ? Level::Warning : Level::Info, line);
  }
  return cut;
}

void StartWatchdog(Connections& conns) {
  conns.watchdog = std::thread([&conns] {
    auto next_tick = Clock::now() + std::chrono::seconds(1);
    std::unique_lock lock(conns.mu);
    while (!conns.quit) {
      conns.wake.wait_for(lock, std::chrono::milliseconds(100));
      if (conns.quit) break;
      lock.unlock();
      auto now = Clock::now();
      CutOverdue(conns, now);
      if (now >= next_tick) {
        next_tick = now + std::chrono::seconds(1);
        if (conns.tick) conns.tick();
      }
      lock.lock();
    }
  });
}

void BeginStop(Connections& conns, std::chrono::milliseconds grace) {
  std::lock_guard lock(conns.mu);
  conns.stopping = true;
  conns.stop_deadline = Clock::now() + grace;
}

void StopWatchdog(Connections& conns) {
  {
    std::lock_guard lock(conns.mu);
    conns.quit = true;
  }
  conns.wake.notify_all();
  if (conns.watchdog.joinable()) conns.watchdog.join();
}

}  // namespace ls
