#include "status/status.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <limits>
#include <vector>

#include "clientlog/log.h"
#include "localserver.h"
#include "utils/utils.h"

namespace {

TEST(PackDataText, FieldNamesInOrder) {
  status::PackData d{"t1", 100, "/p/a.apk", "post success", "http://h", "", "0123"};
  EXPECT_EQ(status::ToText(d),
            "{TaskID:t1 Status:100 URL:/p/a.apk Message:post success Host:http://h BackupURL: MD5:0123}");
}

TEST(PackReply, DecodingRules) {
  struct Case {
    const char* body;
    bool ok;
    bool success;
    int64_t status;
    std::string task, host;
  } cases[] = {
      {R"({"success":true,"data":{"task_id":"t","status":100,"host":"http://h"}})", true, true, 100, "t", "http://h"},
      {R"({"Success":true,"Data":{"Task_ID":"t","STATUS":0}})", true, true, 0, "t", ""},
      {R"({"success":true})", true, true, 0, "", ""},
      {R"({"success":true,"data":{"status":null,"md5":null}})", true, true, 0, "", ""},
      {R"({"success":true,"data":{"status":"100"}})", false, false, 0, "", ""},
      {R"({"success":true,"data":{"task_id":7}})", false, false, 0, "", ""},
      {R"({"success":true,"data":[]})", false, false, 0, "", ""},
      {R"({"success":1})", false, false, 0, "", ""},
      {"<html>", false, false, 0, "", ""},
  };
  for (auto& c : cases) {
    status::PackResponse r;
    std::string err;
    bool ok = status::DecodePackResponse(c.body, &r, &err);
    EXPECT_EQ(ok, c.ok) << c.body;
    if (!ok) continue;
    EXPECT_EQ(r.Success, c.success) << c.body;
    EXPECT_EQ(r.Data.Status, c.status) << c.body;
    EXPECT_EQ(r.Data.TaskID, c.task) << c.body;
    EXPECT_EQ(r.Data.Host, c.host) << c.body;
  }
}

std::vector<int64_t> g_slept;
void RecordSleep(int64_t seconds) { g_slept.push_back(seconds); }

// The poller against a service whose task runs for `running` queries, with the sleeps recorded
// instead of slept and the log captured.
struct Poller : ::testing::Test {
  testutil::LocalServer server;
  httplib::Server& srv = server.srv;
  int running = 2;
  std::atomic<int> queries{0};
  FILE* log = nullptr;

  void SetUp() override {
    g_slept.clear();
    utils::SetSleeper(RecordSleep);
    log = tmpfile();
    ASSERT_NE(log, nullptr);
    clientlog::SetOutputFd(fileno(log));
    srv.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      int st = ++queries > running ? 100 : 0;
      res.set_content(R"({"success":true,"data":{"task_id":"t1","status":)" + std::to_string(st) +
                          R"(,"url":"/a.apk","md5":"m"}})",
                      "application/json");
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    srv.stop();  // before the members its handlers use go
    utils::SetSleeper(nullptr);
    clientlog::SetOutputFd(2);
    if (log) fclose(log);
  }
  std::string Log() {
    std::string out;
    rewind(log);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, log)) > 0;) out.append(buf, n);
    return out;
  }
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
    status::PackData got;
    ASSERT_TRUE(status::fetchProtectResult(E, &got));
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
