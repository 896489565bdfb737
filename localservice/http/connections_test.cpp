// The watchdog's rules, on socket pairs: a cut shows on the other end as the end of the stream.
#include "http/connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace ls {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connected pair: the service's end is registered, the client's end tells whether it was cut.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  // The zero timeout makes this a check of the present moment, and `read` runs only once `poll`
  // reports something, so an uncut connection gives false instead of blocking. A `read` of 0 is
  // the end of the stream that `shutdown` on the other end causes.
  bool Cut() const {
    pollfd p{fds[1], POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && read(fds[1], &c, 1) == 0;
  }
};

// The registry keeps a bare pointer to `c`, so the destructor unregisters it while `conns` and its
// mutex still exist and before `pair` closes the descriptors.
struct Watched {
  Connections conns;
  Pair pair;
  Connection c;
  Clock::time_point opened;
  Watched() {
    // Set before OpenConnection, which works out the first deadline from `header_time` at once.
    conns.limits.header_time = seconds(10);
    conns.limits.body_grace = seconds(10);
    conns.limits.body_min_rate = 1000;
    opened = Clock::now();
    OpenConnection(conns, pair.fds[0], &c);
  }
  ~Watched() { CloseConnection(c); }
};

TEST(Connections, RequestsThatArriveTooSlowlyAreCut) {
  struct Case {
    const char* what;
    std::function<void(Connection&)> steps;
    // Counted from `opened` and passed to CutOverdue as its `now`, so a case of 60 seconds needs
    // no waiting. Real deadlines start slightly after `opened`, hence the one-second margins
    // around the limits.
    Clock::duration at;
    bool cut;
  };
  const Case cases[] = {
      {"headers within their time", [](Connection&) {}, seconds(9), false},
      {"headers past their time", [](Connection&) {}, seconds(11), true},
      {"a request without a body is not timed", [](Connection& c) { HeadersRead(c, false); }, seconds(60), false},
      {"a body past its grace time", [](Connection& c) { HeadersRead(c, true); }, seconds(11), true},
      // 5000 bytes at 1000 a second buy five more seconds.
      {"a body whose bytes keep it going", [](Connection& c) { HeadersRead(c, true); BodyBytes(c, 5000); }, seconds(14), false},
      {"a body that stalls", [](Connection& c) { HeadersRead(c, true); BodyBytes(c, 5000); }, seconds(16), true},
      {"a request read whole is handled untimed", [](Connection& c) { HeadersRead(c, true); RequestRead(c); }, seconds(60), false},
      {"the next request on the connection is timed again",
       [](Connection& c) { HeadersRead(c, false); RequestStarts(c); }, seconds(11), true},
      {"a kept-alive connection waits its idle time", [](Connection& c) { HeadersRead(c, false); AwaitRequest(c); },
       seconds(3), true},
      {"a reply that is not taken", [](Connection& c) { HeadersRead(c, false); Sending(c); }, seconds(31), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watched w;
    c.steps(w.c);
    EXPECT_EQ(CutOverdue(w.conns, w.opened + c.at), c.cut ? 1 : 0);
    EXPECT_EQ(w.pair.Cut(), c.cut);
    if (c.cut) {
      // The connection is still registered and still late; its `cut` flag alone makes the second
      // pass skip it.
      EXPECT_EQ(CutOverdue(w.conns, w.opened + c.at + seconds(60)), 0);  // once only
    }
  }
}

TEST(Connections, AStopClosesEverythingAfterItsGraceTime) {
  Watched w;
  HeadersRead(w.c, false);  // handling a request, not timed by itself
  BeginStop(w.conns, milliseconds(5000));
  EXPECT_EQ(CutOverdue(w.conns, Clock::now() + milliseconds(4000)), 0);
  EXPECT_FALSE(w.pair.Cut());
  // `Working` has no deadline, so only the stop's grace time can cut here: 4000 ms ahead falls
  // short of the 5000, 5100 ms is past it.
  EXPECT_EQ(CutOverdue(w.conns, Clock::now() + milliseconds(5100)), 1);
  EXPECT_TRUE(w.pair.Cut());
}

TEST(Connections, CallsOnAnUnregisteredConnectionDoNothing) {
  Connections conns;
  Connection c;
  RequestStarts(c);
  HeadersRead(c, true);
  BodyBytes(c, 10);
  EXPECT_EQ(CutOverdue(conns, Clock::now() + seconds(3600)), 0);
}

TEST(Connections, AStopClosesWaitingConnectionsAtOnce) {
  Watched w;
  AwaitRequest(w.c);
  BeginStop(w.conns, milliseconds(5000));
  EXPECT_EQ(CutOverdue(w.conns, Clock::now()), 0);  // not counted as cut at the stop
  EXPECT_TRUE(w.pair.Cut());
}

TEST(Connections, WatchdogCutsOnItsOwnAndTicks) {
  Watched w;
  w.conns.limits.header_time = milliseconds(50);
  // Changing the limit does not move a deadline already set; this call computes it anew, 50 ms
  // from now.
  RequestStarts(w.c);
  std::atomic<int> ticks{0};
  // Set before the thread starts, because the watchdog reads `tick` without holding the lock.
  w.conns.tick = [&ticks] { ++ticks; };
  StartWatchdog(w.conns);
  pollfd p{w.pair.fds[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);  // bounded wait for the cut
  EXPECT_TRUE(w.pair.Cut());
  // The first tick is due one second after the start and is checked about every 100 ms.
  std::this_thread::sleep_for(milliseconds(1200));
  // Joins the thread, so no tick can touch `ticks` after this and the count is final.
  StopWatchdog(w.conns);
  EXPECT_GE(ticks.load(), 1);
}

}  // namespace
}  // namespace ls
