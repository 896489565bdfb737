// Tests of the download address and of the wait for a mirror copy.
#include "fetch/fetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "localserver.h"
#include "recordedclock.h"
#include "utils/utils.h"

namespace {

// With mirror set, BackupURL is returned untouched, even when empty; FetchTaskFile therefore takes
// that path only once BackupURL is filled.
TEST(Mirrors, AddressChoice) {
  struct Case {
    const char *host, *url, *backup;
    bool mirror;
    const char* want;
  } cases[] = {
      {"http://h", "/a.apk", "http://m/x", true, "http://m/x"},
      {"http://h", "/a.apk", "", true, ""},
      {"http://h", "/a.apk", "http://m/x", false, "http://h/a.apk"},
      {"http://h/", "a.apk", "", false, "http://h/a.apk"},
      {"http://h/", "/a.apk", "", false, "http://h/a.apk"},
      {"http://h//", "/a.apk", "", false, "http://h//a.apk"},
      {"http://h", "", "", false, "http://h/"},
  };
  for (auto& c : cases) {
    api::PackData d;
    d.Host = c.host;
    d.URL = c.url;
    d.BackupURL = c.backup;
    EXPECT_EQ(fetch::chooseMirrors(d, c.mirror), c.want) << c.host << " " << c.url;
  }
}

// The mirror wait, run in-process with the sleeps recorded instead of slept.

const std::string kFile = "protected file bytes";
// Must stay the MD5 of kFile: the output is put in place only when the digest matches, so changing
// one without the other fails every fetch here.
const std::string kFileMd5 = "519e9bc58fa05c0cdbc19ef3c2d08bdc";

class MirrorWait : public ::testing::Test {
 protected:
  testutil::LocalServer server;
  httplib::Server& srv = server.srv;
  std::string dir;
  std::atomic<int> status_queries{0};
  int mirror_from_query = 0;  // the status query that first names the mirror; 0: never
  std::atomic<int> mirror_gets{0}, server_gets{0};
  testutil::RecordedClock clock;
  std::vector<int64_t>& g_slept = clock.slept;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-fetch-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    srv.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      int n = ++status_queries;
      std::string backup = mirror_from_query && n >= mirror_from_query ? Base() + "/mirror/a.apk" : "";
      res.set_content(R"({"success":true,"data":{"task_id":"t1","status":100,"url":"/a.apk","host":")" +
                          DefaultInPath() + R"(","backup_url":")" + backup +
                          R"(","md5":")" + kFileMd5 + R"("}})",
                      "application/json");
    });
    srv.Get("/mirror/a.apk", [this](const httplib::Request&, httplib::Response& res) {
      ++mirror_gets;
      res.set_content(kFile, "application/octet-stream");
    });
    // The file server; its address may carry the default host name in its path (see DefaultInPath).
    srv.Get(R"(/.*a\.apk)", [this](const httplib::Request&, httplib::Response& res) {
      ++server_gets;
      res.set_content(kFile, "application/octet-stream");
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    server.Stop();  // before the members its handlers use go
    std::filesystem::remove_all(dir);
  }
  std::string Base() const { return server.URL(); }
  fetch::Result<> Fetch(const options::Options& E, const api::PackData& rec) {
    return fetch::FetchTaskFile(E, rec, fetch::Limits{.clock = clock.Clock()});
  }
  options::Options Run() {
    options::Options E;
    E.URL = Base();
    E.TaskID = "t1";
    E.Akey = "ak";
    E.Output = dir + "/out.apk";
    return E;
  }
  api::PackData Completed(const std::string& host) {
    api::PackData d;
    d.TaskID = "t1";
    d.Status = 100;
    d.Host = host;
    d.URL = "/a.apk";
    d.MD5 = kFileMd5;
    return d;
  }
  // A file server on this machine whose address names the default service, as the mirror wait
  // looks for: http://127.0.0.1:port//<default host>.
  std::string DefaultInPath() const { return Base() + "//" + utils::kDefaultHost; }
  std::string Output() {
    std::ifstream in(dir + "/out.apk", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(MirrorWait, TheDefaultServiceIsAskedUntilItNamesAMirror) {
  mirror_from_query = 3;
  auto got = Fetch(Run(), Completed(std::string("http://") + utils::kDefaultHost));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(status_queries, 3);
  EXPECT_EQ(g_slept, (std::vector<int64_t>{5, 5, 5}));
  EXPECT_EQ(mirror_gets, 1);
  EXPECT_EQ(Output(), kFile);
}

TEST_F(MirrorWait, WithoutAMirrorTheFileServerIsUsedAfterFiveQueries) {
  auto got = Fetch(Run(), Completed(DefaultInPath()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(status_queries, 5);
  EXPECT_EQ(g_slept, (std::vector<int64_t>{5, 5, 5, 5, 5}));
  EXPECT_EQ(mirror_gets, 0);
  EXPECT_EQ(server_gets, 1);
  EXPECT_EQ(Output(), kFile);
}

TEST_F(MirrorWait, AnotherServiceOrDirectIsFetchedAtOnceFromTheFileServer) {
  mirror_from_query = 1;
  auto got = Fetch(Run(), Completed(Base()));
  ASSERT_TRUE(got) << got.error().text;
  options::Options direct = Run();
  direct.Direct = true;
  got = Fetch(direct, Completed(DefaultInPath()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(status_queries, 0);
  EXPECT_TRUE(g_slept.empty());
  EXPECT_EQ(server_gets, 2);
  EXPECT_EQ(mirror_gets, 0);
}

}  // namespace
