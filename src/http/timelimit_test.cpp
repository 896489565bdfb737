// Tests that a transfer's time limit applies however long it is: libcurl refuses limits above
// about 24 days, so longer ones are cut to the longest it takes, and that one still ends the
// transfer. The monotonic clocks libcurl reads are moved on instead of waited for.
#include <dlfcn.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "http/http.h"
#include "http/testserver.h"

namespace {

// Seconds added to every clock but the wall clock, for the whole test program: zero but while a
// test moves time on. libcurl measures its time limits on these clocks.
std::atomic<int64_t> g_shift{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  using Fn = int (*)(clockid_t, struct timespec*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int rc = real(id, ts);
  if (rc == 0 && id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) ts->tv_sec += g_shift.load();
  return rc;
}

namespace http {
namespace {

using testserver::TestServer;

TEST(Http, HugeTimeLimitsStillApply) {
  // Longer than the longest limit libcurl takes.
  constexpr int64_t kMonth = 30 * 24 * 3600;
  static_assert(kMonth > kMaxTimeoutSeconds);
  for (long limit : {kMaxTimeoutSeconds, kMaxTimeoutSeconds + 1, std::numeric_limits<long>::max()}) {
    SCOPED_TRACE(limit);
    TestServer server;
    Request req;
    req.url = server.Url("/ok");
    req.timeout_seconds = limit;
    Response resp;
    std::string err;
    EXPECT_TRUE(Perform(req, &resp, &err)) << err;  // libcurl takes the limit

    // A reply that does not come: a month passes on libcurl's clock, and the limit ends it.
    std::atomic<bool> done{false};
    std::thread mover([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      g_shift = kMonth;
      // Should the limit be missing, the reply comes after a few real seconds instead.
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.Release();
    });
    req.url = server.Url("/slow");
    bool ok = Perform(req, &resp, &err);
    done = true;
    mover.join();
    g_shift = 0;
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace http
