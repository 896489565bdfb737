// The -g job: wait for an earlier task, download its file, verify and store it.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "recordedclock.h"
#include "service.h"
#include "utils/utils.h"

namespace e2e {
namespace {

// The line feed and the two control bytes at the end make a trimmed or text-converted copy differ
// from the original. Tests take the expected digest from this same constant.
const std::string kFile = "protected apk bytes\n\x01\x02";

// A service whose status query reports `status_json` and whose file server serves `file`.
struct FetchService : ::testing::Test {
  Server s;
  TempDir dir;
  // Handlers read this and the three fields below when a request arrives, so a test can change
  // them between runs without registering a route again.
  std::string status_json;
  int status_code = 200;
  int file_code = 200;
  std::string file = kFile;
  // Only runs made with `here` set record their pauses in it; after a run through e2e::Run its
  // `slept` says nothing.
  testutil::RecordedClock clock{.advance = true};  // the waits of a run in this process

  void SetUp() override {
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, status_json, status_code);
    });
    // The same bytes are served under a plain path and under the default service's prefix.
    // Requests are counted by path, so a test can tell which address the program used.
    for (const std::string& path : {std::string("/files/out.apk"), kDefaultPrefix + "/files/out.apk"}) {
      s.svr.Get(path, [this](const httplib::Request&, httplib::Response& res) {
        res.status = file_code;
        res.set_content(file, "application/octet-stream");
      });
    }
    s.Start();
  }
  // A file server address that names the default service's host, as the local service reports
  // it with --as-default-service: the program takes the reports for the default service's, and
  // its file server is still this loopback server.
  const std::string kDefaultPrefix = std::string("/_//") + utils::kDefaultHost;
  // A report with this host and the path "/files/out.apk" leads to s.URL() + "/_//" + kDefaultHost
  // + "/files/out.apk", which is the second route registered in SetUp.
  std::string DefaultServiceHost() { return s.URL() + kDefaultPrefix; }
  // A run of the program; `here`: in this process, its waits on `clock`.
  RunResult Fetch(const std::string& output, std::vector<std::string> extra = {}, bool here = false) {
    // `extra` goes after the fixed arguments. The output name is relative to dir.path, where the
    // tests look for the result.
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return here ? e2e::RunHere(args, dir.path, clock.Clock()) : e2e::Run(args, dir.path);
  }
  // No temporary file may stay behind in `d`.
  void ExpectNoLeftovers(const std::string& d) {
    // The iterator does not descend into subdirectories, so a test that stores its output deeper
    // must pass that directory itself.
    for (auto& e : std::filesystem::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find(".kelvane-"), std::string::npos) << e.path();
  }
};

TEST_F(FetchService, CompleteTaskIsDownloadedVerifiedAndStored) {
  // The test creates neither "sub" nor "sub/dir", so the run has to make both before it can store
  // the file.
  status_json = Complete("t-1", s.URL(), "/files/out.apk", Md5Hex(kFile));
  RunResult r = Fetch("sub/dir/out.apk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string out = dir / "sub/dir/out.apk";
  EXPECT_EQ(ReadFile(out), kFile);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 a new file is expected to have mode 0644, with 077 mode 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // The whole list is compared, so an added, missing or reordered message fails the test. The
  // space after the path in the last line is part of the message.
  EXPECT_EQ(Joined(Messages(r.err)), Joined({
                                         "[INFO] Start fetching protect apk files",
                                         "[INFO] Protection task complete, start downloading protected apk.",
                                         "[INFO] Download Success, Verifying...",
                                         "[INFO] Verifying md5 checksum success",
                                         "[INFO] Done, file saved at " + out + " ",
                                     }));
  auto q = s.Requests("/api/v5/apk/status");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].query, "task_id=t-1&akey=AK");
  ExpectNoLeftovers(dir / "sub/dir");
}

TEST_F(FetchService, ReportWithoutHostUsesTheServiceAddress) {
  // The host is empty and the path has no leading slash. The download must still reach
  // "/files/out.apk" on the service; the debug line below shows the host filled in but the path as
  // reported.
  status_json = Complete("t-1", "", "files/out.apk", Md5Hex(kFile));
  RunResult r = Fetch("out.apk", {"-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
  EXPECT_TRUE(Has(r.err, "[DEBUG] packedData, {TaskID:t-1 Status:100 URL:files/out.apk Message:success Host:" +
                             s.URL() + " BackupURL: MD5:" + Md5Hex(kFile) + "}\n"))
      << r.err;
}

TEST_F(FetchService, QueryValuesAreEscaped) {
  status_json = Complete("t-1", s.URL(), "/files/out.apk", Md5Hex(kFile));
  // Fetch fixes the key and the task ID, so this run is started directly. Left unescaped, "A
  // K&x=1" would end at the "&" and add a parameter x, and "a&b c" would be cut to "a".
  RunResult r = e2e::Run({"-url", s.URL(), "-akey", "A K&x=1", "-g", "a&b c", "-o", "out.apk"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  auto q = s.Requests("/api/v5/apk/status");
  ASSERT_EQ(q.size(), 1u);
  // These pairs are in key order, akey first, although the raw query sends task_id first.
  EXPECT_EQ(q[0].params, (std::vector<std::pair<std::string, std::string>>{{"akey", "A K&x=1"}, {"task_id", "a&b c"}}));
}

TEST_F(FetchService, FailedChecksNeverTouchAnExistingOutput) {
  struct Case {
    const char* name;
    // Selects the reported digest: "" gives the right one in capitals, "-" an empty one, and "ok"
    // the right one unchanged, so that only the 404 can fail the run.
    std::string md5;
    int code;
    std::string error;
  } cases[] = {
      {"digest in capitals", "", 200, "[ERROR] download failed, file md5 mismatch"},
      {"empty digest", "-", 200, "[ERROR] download failed, file md5 mismatch"},
      {"file server 404", "ok", 404, "[ERROR] download failed, response code: 404 Not Found"},
  };
  for (auto& c : cases) {
    std::string md5 = Md5Hex(kFile);
    // The comparison of digests is case-sensitive: the right value in capitals must be refused as
    // a mismatch.
    for (auto& ch : md5) ch = char(toupper(ch));
    if (c.md5 == "-") md5 = "";
    if (c.md5 == "ok") md5 = Md5Hex(kFile);
    status_json = Complete("t-1", s.URL(), "/files/out.apk", md5);
    file_code = c.code;
    // Written anew for each case, so that no case depends on what an earlier one left behind.
    WriteFile(dir / "out.apk", "previous result");
    chmod((dir / "out.apk").c_str(), 0600);
    RunResult r = Fetch("out.apk");
    EXPECT_EQ(r.status, 20) << c.name << r.err;
    EXPECT_TRUE(Has(r.err, c.error + "\n")) << c.name << r.err;
    EXPECT_FALSE(Has(r.err, "Done, file saved")) << c.name;
    EXPECT_EQ(ReadFile(dir / "out.apk"), "previous result") << c.name;
    ExpectNoLeftovers(dir.path);
  }
  file_code = 200;
}

TEST_F(FetchService, ReplacedOutputKeepsItsMode) {
  status_json = Complete("t-1", s.URL(), "/files/out.apk", Md5Hex(kFile));
  WriteFile(dir / "out.apk", "old");
  // With a umask of 022 a new file would get 0644, so 0640 after the run shows that the mode was
  // taken over from the replaced file.
  chmod((dir / "out.apk").c_str(), 0640);
  RunResult r = Fetch("out.apk");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((dir / "out.apk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
}

TEST_F(FetchService, FailedStatusQueriesEndWith16) {
  // Both the HTTP code and the body count. A 400 fails even with "success":true and shows the
  // body's message, while the 503 is reported by its status line and not by its body. A status
  // sent as the text "100" is a decoding error, not a completed task.
  struct Case {
    std::string body;
    int code;
    std::string lines;  // what the run must show
  } cases[] = {
      {"oops", 503, "[INFO] Protection task failed: 503 Service Unavailable\n"},
      {R"({"success":false,"message":"task not found"})", 200,
       "[ERROR] error: task not found\n[INFO] Protection task failed: task not found\n"},
      {R"({"success":true,"data":{"status":5,"message":"abc"}})", 200,
       "[INFO] Protection task failed: status:[5], message:abc\n"},
      {R"({"success":true,"message":"quota"})", 400, "[INFO] Protection task failed: quota\n"},
      {R"({"success":true,"data":{"status":"100"}})", 200, "[ERROR] error: "},
      {"not json", 400, "[ERROR] error: "},
  };
  for (auto& c : cases) {
    status_json = c.body;
    status_code = c.code;
    RunResult r = Fetch("out.apk");
    EXPECT_EQ(r.status, 16) << c.body << r.err;
    // Some expectations span two messages, which checks that they follow each other directly and
    // in that order.
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.lines)) << c.body << "\n" << r.err;
    EXPECT_FALSE(Exists(dir / "out.apk"));
  }
}

TEST(FetchUnreachable, StatusQueryRetriedOnceThenStatus16) {
  TempDir dir;
  testutil::RecordedClock clock;
  // Nothing is expected to listen on port 1 of the loopback address, so each connection fails at
  // once and no service is needed.
  RunResult r = e2e::RunHere({"-url", "http://127.0.0.1:1", "-akey", "AK", "-g", "t", "-o", "o.apk", "-v"}, dir.path,
                             clock.Clock());
  EXPECT_EQ(r.status, 16) << r.err;
  // One pause of 2 s means two attempts: the pause lies between them, and none follows the last
  // failure.
  EXPECT_EQ(clock.slept, std::vector<int64_t>{2});
  auto msgs = Joined(Messages(r.err));
  EXPECT_TRUE(Has(msgs, "[DEBUG] get download error:")) << msgs;
  EXPECT_TRUE(Has(msgs, ", retry...\n[ERROR] check pack status error")) << msgs;
  EXPECT_TRUE(Has(msgs, "[INFO] Protection task failed: ")) << msgs;
}

TEST_F(FetchService, TaskStillRunningAtTheLimit) {
  status_json = Running("t-1");
  // A limit of 0 still gives one round: one query finds the task running, a 5 s pause is recorded,
  // and the run ends without asking again. It must run in this process for the pause to be
  // checked.
  RunResult r = Fetch("out.apk", {"-t", "0"}, true);
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_EQ(Joined(Messages(r.err)),
            Joined({"[INFO] Start fetching protect apk files",
                    "[INFO] Check apk files success and waiting for protection task to complete",
                    "[INFO] Protection task is running, round 1/1",
                    "[INFO] task is still running, you can try download packed file by -g flag and taskID: t-1"}));
  EXPECT_EQ(s.Requests("/api/v5/apk/status").size(), 1u);
  EXPECT_EQ(clock.slept, std::vector<int64_t>{5});
  EXPECT_FALSE(Exists(dir / "out.apk"));
}

// Reports from the default service may offer a mirror copy.
TEST_F(FetchService, MirrorOfTheDefaultServiceIsTriedFirst) {
  const std::string host = DefaultServiceHost();
  const std::string server_path = kDefaultPrefix + "/files/out.apk";
  s.svr.Get("/mirror/out.apk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFile, "application/octet-stream");
  });
  // The last argument is the mirror address, which the program's debug lines show as BackupURL. It
  // is already in the first report, so a single status query is enough.
  status_json = Complete("t-1", host, "/files/out.apk", Md5Hex(kFile), s.URL() + "/mirror/out.apk");
  RunResult r = Fetch("out.apk");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
  EXPECT_EQ(s.Requests("/mirror/out.apk").size(), 1u);
  EXPECT_EQ(s.Requests(server_path).size(), 0u);
  EXPECT_EQ(s.Requests("/api/v5/apk/status").size(), 1u);

  // -direct never uses the mirror: the file server of the report is used.
  RunResult d = Fetch("direct.apk", {"-direct"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(ReadFile(dir / "direct.apk"), kFile);
  // Counts add up over both runs: the mirror stays at the 1 from the first run, while the file
  // server goes from 0 to 1.
  EXPECT_EQ(s.Requests("/mirror/out.apk").size(), 1u);
  EXPECT_EQ(s.Requests(server_path).size(), 1u);
}

TEST_F(FetchService, WaitsForAMirrorAddressOfTheDefaultService) {
  const std::string host = DefaultServiceHost();
  s.svr.Get("/mirror/late.apk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFile, "application/octet-stream");
  });
  // The first report has no mirror yet; the next one, 5 seconds later, has.
  status_json = Complete("t-1", host, "/files/out.apk", Md5Hex(kFile));
  // This handler runs after the route has filled in its reply, so the first query is still
  // answered without a mirror and only the next one sees the new report. Changing status_json
  // earlier would remove the wait under test.
  s.svr.set_post_routing_handler([this, host](const httplib::Request& req, httplib::Response&) {
    if (req.path == "/api/v5/apk/status")
      status_json = Complete("t-1", host, "/files/out.apk", Md5Hex(kFile), s.URL() + "/mirror/late.apk");
  });
  RunResult r = Fetch("out.apk", {"-v"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
  auto q = s.Requests("/api/v5/apk/status");
  ASSERT_EQ(q.size(), 2u);
  // The single pause lies between the two queries; once the mirror address is there, the download
  // starts without another wait.
  EXPECT_EQ(clock.slept, std::vector<int64_t>{5});
  EXPECT_EQ(s.Requests("/mirror/late.apk").size(), 1u);
  EXPECT_EQ(s.Requests(kDefaultPrefix + "/files/out.apk").size(), 0u);
  EXPECT_TRUE(Has(r.err, "[DEBUG] check file url, {TaskID:t-1 Status:100 URL:/files/out.apk Message:success Host:" +
                             host + " BackupURL:" + s.URL() + "/mirror/late.apk MD5:"))
      << r.err;
}

TEST_F(FetchService, BrokenMirrorFallsBackToTheFileServer) {
  const std::string host = DefaultServiceHost();
  s.svr.Get("/mirror/out.apk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("wrong bytes", "application/octet-stream");
  });
  // The mirror answers 200 with other bytes, so only the digest check can reject its copy.
  status_json = Complete("t-1", host, "/files/out.apk", Md5Hex(kFile), s.URL() + "/mirror/out.apk");
  RunResult r = Fetch("out.apk", {"-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both lines belong to one debug message with a line feed inside, so the second has no prefix
  // and the raw error output is searched.
  EXPECT_TRUE(Has(r.err, "[DEBUG] download from mirror failed, file md5 mismatch\ntrying fetch from file server\n"))
      << r.err;
  EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
  // One request to each address: a mismatch does not make the program ask the mirror again.
  EXPECT_EQ(s.Requests("/mirror/out.apk").size(), 1u);
  EXPECT_EQ(s.Requests(kDefaultPrefix + "/files/out.apk").size(), 1u);
  ExpectNoLeftovers(dir.path);
}

}  // namespace
}  // namespace e2e
