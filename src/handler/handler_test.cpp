// Tests of the three jobs run in-process against a scripted service: the status each ends with.
#include "handler/handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capturedlog.h"
#include "localserver.h"
#include "utils/utils.h"

namespace {

// The jobs run in-process against a scripted service: each returns the status the run ends with,
// and the test process lives on to look at what was left behind.

void NoSleep(int64_t) {}
// The real time; every wait passes at once.
const utils::Clock kNoWait{utils::UnixSeconds, NoSleep};

const std::string kFile = "protected file bytes";
// Has to stay the MD5 of kFile: Complete sends it as the digest to check, and the cases that
// expect status 0 depend on the match.
const std::string kFileMd5 = "519e9bc58fa05c0cdbc19ef3c2d08bdc";
const std::string kAccepted = R"({"success":true,"data":{"taskId":"t1"}})";
const std::string kNoSuchTask = R"({"success":false,"message":"no such task"})";

class Jobs : public ::testing::Test {
 protected:
  testutil::LocalServer server;
  // Refers into `server`, so it must stay declared after it.
  httplib::Server& srv = server.srv;
  std::filesystem::path dir;
  testutil::CapturedLog log;
  // What the service answers.
  std::string cached = R"({"success":false})";
  std::string upload_reply = kAccepted;
  std::string status_reply;
  std::string key_reply;
  int key_code = 200;
  // Atomic because the handler counts on a server thread while the test reads it from its own.
  std::atomic<int> uploads{0};

  void SetUp() override {
    ASSERT_NE(log.file, nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-jobs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::ofstream(dir / "in.apk") << "apk bytes";
    status_reply = Complete(kFileMd5);
    srv.Post("/api/v5/apk/cached", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(cached, "application/json");
    });
    srv.Post("/api/v5/apk", [this](const httplib::Request&, httplib::Response& res) {
      ++uploads;
      res.set_content(upload_reply, "application/json");
    });
    srv.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(status_reply, "application/json");
    });
    srv.Post("/api/v5/apk/genkey", [this](const httplib::Request&, httplib::Response& res) {
      res.status = key_code;
      res.set_content(key_reply, "application/json");
    });
    srv.Get("/a.apk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFile, "application/octet-stream");
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    server.Stop();  // before the members its handlers use go
    std::filesystem::remove_all(dir);
  }
  std::string Complete(const std::string& md5) {
    return R"({"success":true,"data":{"task_id":"t1","status":100,"url":"/a.apk","host":")" + server.URL() +
           R"(","md5":")" + md5 + R"("}})";
  }
  options::Options Run() {
    options::Options E;
    E.URL = server.URL();
    E.Akey = "ak";
    E.Skey = "sk";
    E.Input = (dir / "in.apk").string();
    E.Output = (dir / "out" / "out.apk").string();
    E.Timeout = 5;
    return E;
  }
  std::string Log() { return log.Text(); }
  // Everything in the output's directory: the output alone, or nothing.
  std::vector<std::string> OutputDir() {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir / "out")) return names;
    for (auto& e : std::filesystem::directory_iterator(dir / "out")) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(Jobs, FileProtectReturnsTheStatusItEndsWith) {
  const std::string kCached = R"({"success":true,"data":{"task_id":"t1"}})";
  struct Case {
    const char* name;
    std::string cached, upload, status;
    int want;
    int uploads;
    const char* logged;  // a line the run shows
    const char* absent;  // a line it must not show
    bool output;         // the output was stored
  } cases[] = {
      {"done", "{}", kAccepted, Complete(kFileMd5), 0, 1, "Done, file saved at", "Failed", true},
      {"refused upload, no second attempt", "{}", R"({"success":false,"message":"has protected"})", "", 18, 1,
       "message: has protected", "retry", false},
      {"failed query after the upload", "{}", kAccepted, kNoSuchTask, 16, 1, "Protection task failed: no such task",
       "Failed to download packed file.", false},
      {"broken file after the upload", "{}", kAccepted, Complete("0123456789abcdef0123456789abcdef"), 20, 1,
       "Failed to download packed file.", "Done", false},
      {"cached task whose query fails", kCached, kAccepted, kNoSuchTask, 16, 0, "Protection task failed", "Uploading",
       false},
      {"cached task whose file fails, then the upload", kCached, kAccepted, Complete("0123456789abcdef0123456789abcdef"),
       20, 1, "Uploading file to server", "Done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cached = c.cached;
    upload_reply = c.upload;
    status_reply = c.status;
    uploads = 0;
    log.Clear();
    options::Options E = Run();
    EXPECT_EQ(handler::DoFileProtect(E, kNoWait), c.want);
    EXPECT_EQ(uploads, c.uploads);
    std::string shown = Log();
    EXPECT_NE(shown.find(c.logged), std::string::npos) << shown;
    EXPECT_EQ(shown.find(c.absent), std::string::npos) << shown;
    // A failed run leaves no temporary file beside the output.
    EXPECT_EQ(OutputDir(), c.output ? std::vector<std::string>{"out.apk"} : std::vector<std::string>{});
    std::filesystem::remove_all(dir / "out");
  }
}

TEST_F(Jobs, KeyFlowStopsAtAFailedOrRefusedRequest) {
  struct Case {
    int code;
    std::string reply;
    int want;
  } cases[] = {
      {200, R"({"success":false,"message":"user expired"})", 4},
      {400, R"({"success":false,"message":"nothing known"})", 16},
      {500, "", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    key_code = c.code;
    key_reply = c.reply;
    options::Options E = Run();
    E.Type = "wbaes";
    EXPECT_EQ(handler::DoKeyProtect(E, kNoWait), c.want);
    EXPECT_EQ(Log().find("wbaes task is running"), std::string::npos);
  }
}

TEST_F(Jobs, DownloadOfATaskReturnsItsStatus) {
  struct Case {
    std::string status;
    int want;
  } cases[] = {
      {Complete(kFileMd5), 0},
      {kNoSuchTask, 16},
      {Complete("0123456789abcdef0123456789abcdef"), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status_reply = c.status;
    options::Options E = Run();
    E.TaskID = "t1";
    EXPECT_EQ(handler::DoDownload(E, kNoWait), c.want);
    EXPECT_EQ(OutputDir(), c.want == 0 ? std::vector<std::string>{"out.apk"} : std::vector<std::string>{});
    std::filesystem::remove_all(dir / "out");
  }
}

}  // namespace
