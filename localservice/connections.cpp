// The open connections and their deadlines: what each worker thread registers about the connection
// it serves, and the watchdog that closes the late ones and, at a stop, the rest.
#include "connections.h"

#include <sys/socket.h>

#include <string>

namespace ls {
namespace {

// The connection the calling worker thread serves, and the registry it is in.
struct Current {
  Connections* conns = nullptr;
  Connection* c = nullptr;
};
thread_local Current current;

// Runs `f` on the calling thread's connection under the registry's lock.
template <class F>
void WithCurrent(F f) {
  // `f` runs with the lock held, and the mutex is not recursive: calling another of these
  // functions from inside `f` would deadlock.
  if (current.conns == nullptr) return;
  std::lock_guard lock(current.conns->mu);
  f(*current.conns, *current.c);
}

Clock::time_point BodyDeadline(const RequestLimits& limits, const Connection& c) {
  // With the default limits, 655360 bytes give 10 s + 655360 * 1000 / 65536 ms = 20 s, counted
  // from the start of the body and not from the last byte. The rate must not be zero.
  auto allowed = limits.body_grace + std::chrono::milliseconds(c.body_bytes * 1000 / limits.body_min_rate);
  return c.body_start + allowed;
}

}  // namespace

void OpenConnection(Connections& conns, int sock, Connection* c) {
  c->sock = sock;
  c->phase = Phase::Headers;  // a TLS handshake counts as part of the first request
  c->deadline = Clock::now() + conns.limits.header_time;
  {
    std::lock_guard lock(conns.mu);
    conns.open[sock] = c;
  }
  current = {&conns, c};
}

void CloseConnection(Connections& conns) {
  {
    std::lock_guard lock(conns.mu);
    // CutOverdue holds this lock throughout its pass, so once the entry is gone the worker may
    // close the socket and let go of the Connection.
    if (current.c) conns.open.erase(current.c->sock);
  }
  current = {};
}

bool HeaderByte(HeaderShape& shape, char c) {
  if (shape.too_large) return false;
  // Byte 65536 still passes and byte 65537 is refused; from then on the first line answers false
  // without counting.
  if (++shape.bytes > kMaxHeaderBytes) shape.too_large = true;
  if (c == '\0') shape.nul = true;
  // A blank at the start of a line after the request line continues the line before it.
  if (shape.at_line_start && shape.lines > 0 && (c == ' ' || c == '\t')) shape.folded = true;
  // Set after the test above, which needs to know whether the byte before this one ended a line.
  shape.at_line_start = c == '\n';
  if (c == '\n' && ++shape.lines > kMaxHeaderLines + 2) shape.too_large = true;  // + request line, blank line
  return !shape.too_large;
}

Connection* CurrentConnection() { return current.c; }

// A copy, taken without the lock because the watchdog does not touch the shape.
HeaderShape CurrentHeaderShape() { return current.c ? current.c->shape : HeaderShape{}; }

void RequestStarts() {
  WithCurrent([](Connections& conns, Connection& c) {
    c.shape = {};
    c.phase = Phase::Headers;
    c.deadline = Clock::now() + conns.limits.header_time;
    c.close_after_reply = false;
  });
}

void HeadersRead(bool has_body) {
  WithCurrent([has_body](Connections& conns, Connection& c) {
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

void BodyBytes(uint64_t n) {
  WithCurrent([n](Connections& conns, Connection& c) {
    // Bytes reported in another phase must not replace the deadline of the headers with one for a
    // body.
    if (c.phase != Phase::Body) return;
    c.body_bytes += n;
    c.deadline = BodyDeadline(conns.limits, c);
  });
}

void RequestRead() {
  WithCurrent([](Connections&, Connection& c) { c.phase = Phase::Working; });
}

void CloseAfterReply() {
  WithCurrent([](Connections&, Connection& c) { c.close_after_reply = true; });
}

bool TakeCloseAfterReply() {
  bool close = false;
  WithCurrent([&close](Connections&, Connection& c) {
    close = c.close_after_reply;
    c.close_after_reply = false;
  });
  return close;
}

int CutOverdue(Connections& conns, Clock::time_point now) {
  int cut = 0;
  std::string report;
  {
    std::lock_guard lock(conns.mu);
    // A stop spares no phase: once its grace time is over, requests being handled are cut too.
    const bool all = conns.stopping && now >= conns.stop_deadline;
    for (auto& [sock, c] : conns.open) {
      if (c->cut) continue;
      // Working leaves the old deadline in place, so the phase has to be tested as well as the
      // time.
      const bool late = c->phase != Phase::Working && now >= c->deadline;
      if (!all && !late) continue;
      // The worker sees its reads and writes fail and ends the connection; the socket stays open
      // (and so cannot be reused by another connection) until the worker unregisters it.
      ::shutdown(sock, SHUT_RDWR);
      // The entry stays in `open` until its worker removes it; the flag keeps later passes from
      // counting and reporting it again.
      c->cut = true;
      ++cut;
      if (!all) report += std::string("kelvane-localservice: closed a connection whose request ") +
                          (c->phase == Phase::Headers ? "headers" : "body") + " came too slowly\n";
    }
    if (all && cut > 0) report += "kelvane-localservice: closed " + std::to_string(cut) + " connection(s) at stop\n";
    conns.cut_count += cut;
  }
  // Written after the lock is released, so that a slow log does not hold up the workers.
  if (conns.log && !report.empty()) std::fwrite(report.data(), 1, report.size(), conns.log);
  return cut;
}

void StartWatchdog(Connections& conns) {
  conns.watchdog = std::thread([&conns] {
    auto next_tick = Clock::now() + std::chrono::seconds(1);
    std::unique_lock lock(conns.mu);
    while (!conns.quit) {
      // No predicate is needed: a wake without cause only brings the next pass forward.
      conns.wake.wait_for(lock, std::chrono::milliseconds(100));
      if (conns.quit) break;
      // CutOverdue takes the same lock itself, and `tick` runs without it, so a long tick delays
      // the next pass but not the workers.
      lock.unlock();
      auto now = Clock::now();
      CutOverdue(conns, now);
      if (now >= next_tick) {
        // Counted from now, so seconds missed during a long pass are not made up with a burst of
        // ticks.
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
    // Set under the lock and tested before each wait, so a stop during a pass is noticed even
    // though its notify wakes nobody.
    conns.quit = true;
  }
  conns.wake.notify_all();
  // Must not be reached from `tick`, since a thread cannot join itself.
  if (conns.watchdog.joinable()) conns.watchdog.join();
}

}  // namespace ls
