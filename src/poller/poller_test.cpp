// Tests of the poller and of the status query's second attempt.
#include "poller/poller.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <limits>
#include <vector>

#include "capturedlog.h"
#include "localserver.h"
#include "utils/utils.h"

namespace {

std::vector<int64_t> g_slept;
void RecordSleep(int64_t seconds) { g_slept.push_back(seconds); }
// The real time, with the sleeps recorded.
utils::Clock Recording() { return utils::Clock{utils::UnixSeconds, RecordSleep}; }

// The poller against a service whose task runs for `running` queries, with the sleeps recorded
// instead of slept and the log captured.
struct Poller : ::testing::Test {
  testutil::LocalServer server;
  httplib::Server& srv = server.srv;
  int running = 2;
  std::atomic<int> queries{0};
  testutil::CapturedLog log;

  void SetUp() override {
    g_slept.clear();
    ASSERT_NE(log.file, nullptr);
    srv.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      int st = ++queries > running ? 100 : 0;
      res.set_content(R"({"success":true,"data":{"task_id":"t1","status":)" + std::to_string(st) +
                          R"(,"url":"/a.apk","md5":"m"}})",
                      "application/json");
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    server.Stop();  // before the members its handlers use go
  }
  std::string Log() { return log.Text(); }
  options::Options Task(int64_t timeout) {
    options::Options E;
    E.URL = server.URL();
    E.TaskID = "t1";
    E.Akey = "ak";
    E.Timeout = timeout;
    return E;
  }
};

TEST_F(Poller, AsksEveryFiveSecondsUntilComplete) {
  struct Case {
    int64_t timeout;
    int64_t clamped;
    const char* rounds;  // the round count shown
  } cases[] = {
      {300, 300, "/60"},
      {1, 5, "/1"},
      {std::numeric_limits<int64_t>::max(), 43200, "/8640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    queries = 0;
    g_slept.clear();
    options::Options E = Task(c.timeout);
    api::PackData got;
    ASSERT_EQ(poller::fetchProtectResult(E, &got, Recording()), 0);
    EXPECT_EQ(E.Timeout, c.clamped);
    EXPECT_EQ(got.Status, 100);
    EXPECT_EQ(got.Host, E.URL);  // a complete task without a file server address uses the service
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(g_slept, (std::vector<int64_t>{5, 5}));
    std::string log = Log();
    EXPECT_NE(log.find(std::string("round 2") + c.rounds + "\n"), std::string::npos) << log;
  }
}

}  // namespace

namespace {

// A status reply that breaks off mid-body is asked again after 2 s, as one that never came;
// a second one that breaks off fails the query.
TEST(StatusQuery, AReplyCutMidBodyIsAskedAgainOnce) {
  struct Case {
    int cuts;  // replies cut before whole ones
    bool ok;
    int queries;
  } cases[] = {{0, true, 1}, {1, true, 2}, {2, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cuts);
    testutil::LocalServer server;
    std::atomic<int> queries{0};
    const std::string whole = R"({"success":true,"data":{"task_id":"t1","status":0}})";
    server.srv.Get("/api/v5/apk/status", [&](const httplib::Request&, httplib::Response& res) {
      bool cut = ++queries <= c.cuts;
      res.set_content_provider(whole.size(), "application/json", [&, cut](size_t off, size_t, httplib::DataSink& sink) {
        if (cut && off > 0) return false;  // the connection closes after the first bytes
        return sink.write(whole.data() + off, cut ? 10 : whole.size() - off);
      });
    });
    ASSERT_TRUE(server.Start());
    g_slept.clear();
    auto got = poller::GetPackData(server.URL(), "t1", "ak", Recording());
    server.Stop();
    const bool ok = got.has_value();
    const std::string err = ok ? "" : got.error();
    EXPECT_EQ(ok, c.ok) << err;
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(g_slept, c.cuts > 0 ? std::vector<int64_t>{2} : std::vector<int64_t>{});
    if (!c.ok) {
      EXPECT_NE(err.find("transfer closed"), std::string::npos) << err;
    }
  }
}

}  // namespace
