// The white-box key job: ask for a key package until it is ready, show the key, fetch the archive.
#include <gtest/gtest.h>

#include "recordedclock.h"
#include "service.h"
#include "utils/utils.h"

namespace e2e {
namespace {

const std::string kSecret = "Key-Secret-9f8e";
// The length is given explicitly and equals the literal without its terminator: 4 signature bytes
// and 12 of text make 16.
const std::string kArchive = std::string("PK\x05\x06 key archive", 16);

// GoogleTest builds a new fixture for each test, so the counters and recorded forms start empty.
// They carry over between several runs inside one test.
struct KeyService : ::testing::Test {
  Server s;
  TempDir dir;
  std::vector<Received> bodies;
  std::vector<std::pair<int, std::string>> replies;  // used in turn; the last one repeats
  size_t calls = 0;
  std::string md5 = Md5Hex(kArchive);
  testutil::RecordedClock clock{.advance = true};  // the polls of a run in this process

  void SetUp() override {
    // The pattern takes one or more leading slashes, because Key passes an address ending in "/"
    // and the request arrives as "//api/v5/apk/genkey".
    PostRaw(s, "/+api/v5/apk/genkey", &bodies, [this](const httplib::Request&, httplib::Response& res) {
      // With two replies, calls 0, 1 and 2 use entries 0, 1 and 1. The list must hold an entry
      // before a key request comes in: size() - 1 wraps around on an empty one.
      auto& r = replies[std::min(calls++, replies.size() - 1)];
      Reply(res, r.second, r.first);
    });
    s.svr.Get("/keys/k.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kArchive, "application/zip");
    });
    s.Start();
  }
  std::string Ready(const std::string& md5sum) {
    // The path has no leading slash; joined to the address ending in "/", it is fetched as
    // "/keys/k.zip".
    return R"({"success":true,"data":{"taskId":"k1","path":"keys/k.zip","md5":")" + md5sum + R"(","key":"K-123"}})";
  }
  // A run of the program; `here`: in this process, its polls on `clock`.
  RunResult Key(std::vector<std::string> extra = {}, bool here = false) {
    std::vector<std::string> args = {"-url", s.URL() + "/", "-akey", "AK", "-skey", kSecret, "-o", "key.zip",
                                     "-type", "WbAes"};
    args.insert(args.end(), extra.begin(), extra.end());
    // RunHere allows one run per test process, so a test may set `here` for a single call only.
    RunResult r = here ? e2e::RunHere(args, dir.path, clock.Clock()) : e2e::Run(args, dir.path);
    // Checked here so that every run of the fixture, failing ones included, proves that the secret
    // stays out of both streams.
    EXPECT_FALSE(Has(r.out, kSecret));
    EXPECT_FALSE(Has(r.err, kSecret));
    return r;
  }
};

TEST_F(KeyService, ReadyPackageIsShownFetchedAndChecked) {
  replies = {{200, Ready(md5)}};
  RunResult r = Key({"-lib", "x.so", "-shell", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "key.zip"), kArchive);
  EXPECT_EQ(Joined(Messages(r.err)), Joined({"[INFO] Key=K-123", "[INFO] Download Success, Verifying...",
                                             "[INFO] Verifying md5 checksum success",
                                             "[INFO] Done, file saved at " + (dir / "key.zip") + " "}));
  // A trailing "/" of the address doubles the slash of the request path.
  auto req = s.Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].path, "//api/v5/apk/genkey");
  // The form goes out with a declared length, not in chunks.
  EXPECT_NE(Header(req[0], "Content-Length"), "");
  EXPECT_EQ(Header(req[0], "Transfer-Encoding"), "");
  auto& parts = bodies[0].parts;
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto& p : parts) fields.emplace_back(p.name, p.value);
  // Must hold before fields[3] is read below. The timestamp is compared with itself, so only its
  // name and position are checked.
  ASSERT_EQ(fields.size(), 6u);
  // The signature is the MD5 of access key, separator and secret in that order; the timestamp is
  // not part of it.
  std::string sign = Md5Hex("AK" + std::string(utils::kKeySignSeparator) + kSecret);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"type", "WbAes"},
                                                                     {"lib", "x.so"},
                                                                     {"akey", "AK"},
                                                                     {"timestamp", fields[3].second},
                                                                     {"sign", sign},
                                                                     {"shellVersion", "s1"}}));
  EXPECT_EQ(req[1].path, "/keys/k.zip");
}

TEST(KeySeparator, IsTheConfiguredValueWhole) {
  // The separator is a build setting; the client must sign with exactly the value configured
  // (no byte lost or changed on its way into the program), and that value is 9 bytes long.
  std::string bin = KELVANE_BIN;
  std::string cache = ReadFile(bin.substr(0, bin.rfind('/')) + "/CMakeCache.txt");
  // The leading line feed ties the match to the start of a line, so a longer name ending the same
  // way is not taken.
  const std::string key = "\nKELVANE_KEY_SIGN_SEPARATOR:STRING=";
  size_t at = cache.find(key);
  ASSERT_NE(at, std::string::npos);
  at += key.size();
  std::string configured = cache.substr(at, cache.find('\n', at) - at);
  EXPECT_EQ(std::string(utils::kKeySignSeparator), configured);
  EXPECT_EQ(configured.size(), 9u);
}

TEST_F(KeyService, RequestFailuresEndWith16OrTheRefusalStatus) {
  struct Case {
    int code;
    std::string body;
    int status;
    std::string line;
  } cases[] = {
      {200, R"({"success":false,"message":"check sign error"})", 10, "[ERROR] message: check sign error\n"},
      {200, R"({"success":false,"message":"nope"})", 16, "[ERROR] message: nope\n"},
      {400, R"({"message":"user expired"})", 4, "[ERROR] user expired\n"},
      {400, R"({"message":""})", 16, "[ERROR] \n"},
      {500, "{}", 16, "[ERROR] response status code: 500\n"},
      {200, R"({"success":true,"data":{"taskId":5}})", 16, "[ERROR] error: "},
  };
  for (auto& c : cases) {
    replies = {{c.code, c.body}};
    // Reset so that the count below is per case: each failure, the 500 included, ends the run
    // after one request.
    calls = 0;
    RunResult r = Key();
    EXPECT_EQ(r.status, c.status) << c.body << r.err;
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.line)) << c.body << r.err;
    EXPECT_EQ(calls, 1u);
    EXPECT_FALSE(Exists(dir / "key.zip"));
  }
}

TEST_F(KeyService, NotReadyThenReady) {
  // A successful reply with an empty task ID means the package is not ready yet.
  replies = {{200, R"({"success":true,"data":{"taskId":""}})"}, {200, Ready(md5)}};
  // One 5 s wait fits within the 9 s limit, so a second request follows and gets the package.
  RunResult r = Key({"-t", "9"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  auto msgs = Messages(r.err);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "[INFO] wbaes task is running, round 1/1");
  EXPECT_EQ(msgs[1], "[INFO] Key=K-123");
  auto req = s.Requests("//api/v5/apk/genkey");
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(clock.slept, std::vector<int64_t>{5});
}

TEST_F(KeyService, TheLargestTimeLimitStillAsks) {
  // The key flow takes -t without an upper bound: its deadline must not wrap into the past.
  replies = {{200, Ready(md5)}};
  // This is the largest signed 64-bit value; added to the current time without a bound it would
  // overflow.
  RunResult r = Key({"-t", "9223372036854775807"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(ReadFile(dir / "key.zip"), kArchive);
}

TEST_F(KeyService, NeverReadyTimesOutWith16) {
  replies = {{200, R"({"success":true})"}};
  // The limit of 0 still allows one request and one 5 s wait; the limit has then passed, so no
  // second request is made.
  RunResult r = Key({"-t", "0"}, true);
  EXPECT_EQ(r.status, 16);
  EXPECT_EQ(Joined(Messages(r.err)), Joined({"[INFO] wbaes task is running, round 1/1",
                                             "[INFO] wbaes timeout, please try again later."}));
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(clock.slept, std::vector<int64_t>{5});
}

TEST_F(KeyService, ArchiveThatFailsItsCheckEndsWith20) {
  // An empty checksum counts as a mismatch too, not as leave to skip the check.
  for (std::string sum : {std::string("0123"), std::string("")}) {
    replies = {{200, Ready(sum)}};
    WriteFile(dir / "key.zip", "older archive");
    RunResult r = Key();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_TRUE(Has(Joined(Messages(r.err)), "[ERROR] file md5 mismatch\n[ERROR] task failed\n")) << r.err;
    // A download that fails its check must leave the earlier output file as it was.
    EXPECT_EQ(ReadFile(dir / "key.zip"), "older archive");
  }
}

TEST_F(KeyService, TaskIDOptionWinsOverWbaes) {
  s.svr.Get("/api/v5/apk/status", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":false,"message":"gone"})");
  });
  RunResult r = Key({"-g", "t9"});
  EXPECT_EQ(r.status, 16);
  // Key always passes -type, so the absence of a key form shows that -g decided the job.
  EXPECT_EQ(bodies.size(), 0u);
}

}  // namespace
}  // namespace e2e
