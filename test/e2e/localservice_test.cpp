// The client against the local protection service, run as a separate process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "service.h"

namespace e2e {
namespace {

const std::string kAkey = "local-akey";
const std::string kSkey = "local-secret-0d1e";

// The fixture holds only the directory and the input; each test starts its own LocalService,
// because the options differ. The service must stay in scope for as long as clients use its url.
struct LocalRun : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    // A small but real APK-like zip archive.
    WriteFile(dir / "AndroidManifest.xml", "<manifest package=\"example.local\"/>\n");
    // The archive is made inside dir so that its entry has no leading path. A failed assertion
    // here makes gtest skip the test body.
    ASSERT_EQ(std::system(("cd '" + dir.path + "' && cmake -E tar cf app.apk --format=zip AndroidManifest.xml").c_str()),
              0);
  }
  // Another skey lets a test sign wrongly, while the leak check still looks for the real secret,
  // kSkey.
  RunResult Client(const std::string& url, std::vector<std::string> args, const std::string& skey = kSkey) {
    std::vector<std::string> all = {"-url", url, "-akey", kAkey, "-skey", skey};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = e2e::Run(all, dir.path);
    EXPECT_FALSE(Has(r.out + r.err, kSkey));
    return r;
  }
};

TEST_F(LocalRun, ProtectThenCachedHitThenFetchByTaskID) {
  LocalService svc({"--account", kAkey + ":" + kSkey});
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(svc.url.rfind("http://127.0.0.1:", 0), 0u) << svc.url;

  RunResult first = Client(svc.url, {"-v", "-i", "app.apk", "-o", "out/first.apk", "-type", "standard"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string result = ReadFile(dir / "out/first.apk");
  EXPECT_NE(result, ReadFile(dir / "app.apk"));
  EXPECT_EQ(ReadFile(dir / "out/first.apk").substr(0, 4), "PK\x03\x04");
  auto at = first.err.find("[DEBUG] TaskId is ");
  ASSERT_NE(at, std::string::npos);
  // The marker is 18 characters long, and the id runs from there to the end of the line. With at =
  // 100 and the newline at 150, this takes 32 characters from 118.
  std::string task = first.err.substr(at + 18, first.err.find('\n', at) - at - 18);

  RunResult second = Client(svc.url, {"-v", "-i", "app.apk", "-o", "out/second.apk", "-type", "standard"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The same id as in the first run proves that the stored task was reused; the missing upload
  // line and the equal bytes below confirm it.
  EXPECT_TRUE(Has(second.err, "[DEBUG] cache found:" + task + "\n")) << second.err;
  EXPECT_FALSE(Has(second.err, "Uploading file to server"));
  EXPECT_EQ(ReadFile(dir / "out/second.apk"), result);

  // Run directly because Client() would add -skey: fetching by task id works with the -akey value
  // alone.
  RunResult again = e2e::Run({"-url", svc.url, "-akey", kAkey, "-g", task, "-o", "out/again.apk"}, dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFile(dir / "out/again.apk"), result);
  EXPECT_FALSE(Has(svc.Log(), kSkey));
}

TEST_F(LocalRun, TasksAndKeyPackagesOutliveARestartWithTheSameDataDirectory) {
  const std::string data = dir / "service-data";
  // Declared outside the block because they must outlive the first service, whose end at the
  // closing brace comes before the second one opens the same data directory.
  std::string task, result;
  {
    LocalService svc({"--account", kAkey + ":" + kSkey, "--data-dir", data});
    RunResult first = Client(svc.url, {"-v", "-i", "app.apk", "-o", "out/first.apk", "-config", "7"});
    ASSERT_EQ(first.status, 0) << first.err;
    auto at = first.err.find("[DEBUG] TaskId is ");
    ASSERT_NE(at, std::string::npos);
    task = first.err.substr(at + 18, first.err.find('\n', at) - at - 18);
    result = ReadFile(dir / "out/first.apk");
    // The result names the configuration it was made for (a stored zip entry, readable as is).
    EXPECT_TRUE(Has(result, "task " + task + ", configuration 7\n"));
  }  // stopped with SIGTERM

  LocalService again({"--account", kAkey + ":" + kSkey, "--data-dir", data});
  RunResult fetched = e2e::Run({"-url", again.url, "-akey", kAkey, "-g", task, "-o", "out/again.apk"}, dir.path);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(ReadFile(dir / "out/again.apk"), result);
  // No -config here, yet the task made with configuration 7 is found, as the lookup goes by the
  // file and not by the configuration.
  RunResult cached = Client(again.url, {"-v", "-i", "app.apk", "-o", "out/cached.apk"});
  ASSERT_EQ(cached.status, 0) << cached.err;
  EXPECT_TRUE(Has(cached.err, "[DEBUG] cache found:" + task + "\n")) << cached.err;
  // The first service made one task and no key package, hence 1 and 0.
  EXPECT_TRUE(Has(again.Log(), "1 task(s) and 0 key package(s) kept")) << again.Log();
}

// The cached lookup cannot name a configuration, so a run with one uploads and gets a result
// made for it, never the result of an earlier run of the same file with another.
TEST_F(LocalRun, ARunWithAConfigurationGetsAResultMadeForIt) {
  LocalService svc({"--account", kAkey + ":" + kSkey});
  // This run comes first so that a finished task for the same file exists. Without it, the missing
  // cache hit below would prove nothing.
  RunResult plain = Client(svc.url, {"-i", "app.apk", "-o", "out/plain.apk"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(Has(ReadFile(dir / "out/plain.apk"), ", configuration 0\n"));

  RunResult configured = Client(svc.url, {"-v", "-i", "app.apk", "-o", "out/configured.apk", "-config", "100"});
  ASSERT_EQ(configured.status, 0) << configured.err;
  EXPECT_FALSE(Has(configured.err, "cache found")) << configured.err;
  EXPECT_TRUE(Has(configured.err, "Uploading file to server")) << configured.err;
  EXPECT_TRUE(Has(ReadFile(dir / "out/configured.apk"), ", configuration 100\n"));
  EXPECT_TRUE(Has(svc.Log(), " configuration 100")) << svc.Log();
}

TEST_F(LocalRun, AnUploadOverTheSizeLimitIsRefused) {
  const std::string data = dir / "service-data";
  LocalService svc({"--account", kAkey + ":" + kSkey, "--data-dir", data, "--max-upload", "64K"});
  // 3 << 20 is 3145728 bytes, 48 times the limit of 64K.
  WriteFile(dir / "big.apk", std::string(3 << 20, 'b'));
  RunResult r = Client(svc.url, {"-i", "big.apk", "-o", "big-out.apk", "-nocache"});
  EXPECT_EQ(r.status, 14) << r.err;
  EXPECT_TRUE(Has(Joined(Messages(r.err)), "[ERROR] message: upload file failed\n")) << r.err;
  EXPECT_FALSE(Exists(dir / "big-out.apk"));
  // A refused upload must leave no task behind. is_empty throws if the directory is missing, so
  // this also needs the service to have created it. It has to come before the small upload, which
  // makes a task.
  EXPECT_TRUE(std::filesystem::is_empty(data + "/tasks"));
  // A file within the limit still goes through.
  RunResult small = Client(svc.url, {"-i", "app.apk", "-o", "small-out.apk", "-nocache"});
  EXPECT_EQ(small.status, 0) << small.err;
}

TEST_F(LocalRun, KeyPackage) {
  LocalService svc({"--account", kAkey + ":" + kSkey});
  RunResult r = Client(svc.url, {"-o", "key.zip", "-type", "wbaes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[INFO] Key=")) << r.err;
  EXPECT_EQ(ReadFile(dir / "key.zip").substr(0, 2), "PK");
}

// The order matters with a quota of 1: the two refused runs come first, and the third still
// succeeds, so refusals do not use up the quota. Only the fourth run is over it.
TEST_F(LocalRun, RefusalsEndWithTheirStatuses) {
  LocalService svc({"--account", kAkey + ":" + kSkey, "--daily-quota", "1"});
  RunResult wrong = Client(svc.url, {"-i", "app.apk", "-o", "o.apk", "-nocache"}, "not-the-secret");
  EXPECT_EQ(wrong.status, 10) << wrong.err;
  EXPECT_TRUE(Has(Joined(Messages(wrong.err)), "[ERROR] message: check sign error\n")) << wrong.err;

  // Run directly because Client() always sends kAkey, and this case needs an account the service
  // does not know.
  RunResult unknown = e2e::Run({"-url", svc.url, "-akey", "nobody", "-skey", "x", "-o", "k.zip", "-type", "wbaes"},
                               dir.path);
  EXPECT_EQ(unknown.status, 8) << unknown.err;

  RunResult used = Client(svc.url, {"-i", "app.apk", "-o", "o.apk", "-nocache"});
  EXPECT_EQ(used.status, 0) << used.err;
  // -nocache keeps the repeated file from being answered by the earlier task, so the quota is
  // really reached. The new output name lets the last check show that nothing was written.
  RunResult over = Client(svc.url, {"-i", "app.apk", "-o", "o2.apk", "-nocache"});
  EXPECT_EQ(over.status, 2) << over.err;
  EXPECT_TRUE(Has(over.err, "overload daily")) << over.err;
  EXPECT_FALSE(Exists(dir / "o2.apk"));
}

}  // namespace
}  // namespace e2e
