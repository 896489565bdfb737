// The open connections of the HTTP side and how long each may take to send its request or take its
// reply, so that a slow or idle client cannot hold a connection for long, and a stop can close
// what is still open after a grace time. Each connection's session registers it; a watchdog thread
// shuts down the sockets that overrun, which ends the session's pending read or write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ls {

using Clock = std::chrono::steady_clock;

/// How long a request may take to arrive.
struct RequestLimits {
  std::chrono::milliseconds header_time{10'000};  ///< from a request's first byte to the end of its headers
  std::chrono::milliseconds idle_time{2'000};     ///< a kept-alive connection waits this long for a request
  std::chrono::milliseconds send_stall{30'000};   ///< a reply's piece may take this long to be taken
  std::chrono::milliseconds linger_time{1'000};   ///< a closing connection drops input this long
  std::chrono::milliseconds body_grace{10'000};   ///< a body may take this long, plus one second ...
  uint64_t body_min_rate = 64 * 1024;             ///< ... per this many bytes received
};

/// The request line and headers a request may have at most: beyond either, it is refused with 431
/// and its connection closed.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
/// As above, in header lines.
inline constexpr std::size_t kMaxHeaderLines = 100;

/// What the bytes of a request's line and headers showed as they were read.
struct HeaderShape {
  std::size_t bytes = 0;       ///< bytes so far
  std::size_t lines = 0;       ///< line feeds so far
  bool at_line_start = false;  ///< the last byte ended a line
  bool too_large = false;      ///< past kMaxHeaderBytes or kMaxHeaderLines
  bool nul = false;            ///< a NUL byte came
  bool folded = false;         ///< a header line began with a blank (an obsolete continuation)
};

/// Takes the byte `c` of a request's line or headers into `shape`; false once it is too large.
bool HeaderByte(HeaderShape& shape, char c);

/// What a connection is doing.
enum class Phase {
  Idle,     ///< waiting for the next request on a kept-alive connection: deadline applies
  Headers,  ///< reading a request's line and headers (or a TLS handshake): deadline applies
  Body,     ///< reading a request's body: deadline applies, moved on by every byte received
  Working,  ///< handling a request: no deadline
  Sending,  ///< sending a reply: deadline applies, moved on by every piece taken
  Closing,  ///< replied, reading and dropping what the client still sends for a short while
};

struct Connections;

/// One open connection, owned by the session that serves it.
struct Connection {
  Connections* owner = nullptr;  ///< the registry it is in
  int sock = -1;                 ///< its socket
  Phase phase = Phase::Headers;  ///< what it is doing
  Clock::time_point deadline;    ///< when Headers or Body must be done
  Clock::time_point body_start;  ///< when the body began
  uint64_t body_bytes = 0;       ///< body bytes received so far
  bool cut = false;              ///< the watchdog shut its socket down
};

/// Every open connection and the watchdog over them; the members below `limits` are guarded by `mu`.
struct Connections {
  RequestLimits limits;                  ///< fixed before the first connection
  std::FILE* log = nullptr;              ///< where a cut is reported; null: nowhere
  std::function<void()> tick;            ///< called by the watchdog about once a second; may be empty
  std::mutex mu;                         ///< guards the members below
  std::map<int, Connection*> open;       ///< by socket
  bool stopping = false;                 ///< a stop was asked for
  Clock::time_point stop_deadline;       ///< with `stopping`: when the rest is closed
  bool quit = false;                     ///< the watchdog ends
  std::condition_variable wake;          ///< wakes the watchdog early
  std::thread watchdog;                  ///< runs CutOverdue
  uint64_t cut_count = 0;                ///< connections shut down so far
};

/// Registers `c` (on socket `sock`) in `conns`, reading its first request (or TLS handshake).
void OpenConnection(Connections& conns, int sock, Connection* c);
/// Unregisters `c`; the watchdog no longer touches its socket after this.
void CloseConnection(Connection& c);

/// `c` waits for its next request, at most the idle time. The calls below do nothing for a
/// connection that is not registered.
void AwaitRequest(Connection& c);
/// `c` starts to read a request's headers: the first byte came.
void RequestStarts(Connection& c);
/// The headers are read; `has_body` says whether a body is read next.
void HeadersRead(Connection& c, bool has_body);
/// `n` more body bytes arrived; each moves the deadline on.
void BodyBytes(Connection& c, uint64_t n);
/// The whole request is read: no deadline while it is handled.
void RequestRead(Connection& c);
/// A piece of the reply is to be sent: it must be taken within the send stall time.
void Sending(Connection& c);
/// The reply has gone and the connection is closing: what the client still sends is dropped
/// for the linger time, so that its unread bytes do not reset the connection under the reply.
void Closing(Connection& c);

/// Shuts down the sockets past their deadline at `now` (all of them once a stop's grace time has
/// passed); gives how many it shut down.
int CutOverdue(Connections& conns, Clock::time_point now);

/// Starts the watchdog: CutOverdue every 100 ms, `tick` every second.
void StartWatchdog(Connections& conns);
/// Connections still open `grace` from now are shut down then.
void BeginStop(Connections& conns, std::chrono::milliseconds grace);
/// Ends the watchdog thread; safe when it was never started.
void StopWatchdog(Connections& conns);

}  // namespace ls
