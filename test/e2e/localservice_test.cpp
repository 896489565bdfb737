// The client against the local protection service, run as a separate process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service.h"

namespace e2e {
namespace {

const std::string kAkey = "local-akey";
const std::string kSkey = "local-secret-0d1e";

struct LocalRun : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    // A small but real APK-like zip archive.
    WriteFile(dir / "AndroidManifest.xml", "<manifest package=\"example.local\"/>\n");
    ASSERT_EQ(std::system(("cd '" + dir.path + "' && cmake -E tar cf app.apk --format=zip AndroidManifest.xml").c_str()),
              0);
  }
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
  ASSERT_EQ(svc.url.rfind("http://127.0.0.1:", 0), 0u) << svc.url;

  RunResult first = Client(svc.url, {"-v", "-i", "app.apk", "-o", "out/first.apk", "-type", "standard"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string result = ReadFile(dir / "out/first.apk");
  EXPECT_NE(result, ReadFile(dir / "app.apk"));
  EXPECT_EQ(ReadFile(dir / "out/first.apk").substr(0, 4), "PK\x03\x04");
  auto at = first.err.find("[DEBUG] TaskId is ");
  ASSERT_NE(at, std::string::npos);
  std::string task = first.err.substr(at + 18, first.err.find('\n', at) - at - 18);

  RunResult second = Client(svc.url, {"-v", "-i", "app.apk", "-o", "out/second.apk", "-type", "standard"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(Has(second.err, "[DEBUG] cache found:" + task + "\n")) << second.err;
  EXPECT_FALSE(Has(second.err, "Uploading file to server"));
  EXPECT_EQ(ReadFile(dir / "out/second.apk"), result);

  RunResult again = e2e::Run({"-url", svc.url, "-akey", kAkey, "-g", task, "-o", "out/again.apk"}, dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFile(dir / "out/again.apk"), result);
  EXPECT_FALSE(Has(svc.Log(), kSkey));
}

TEST_F(LocalRun, KeyPackage) {
  LocalService svc({"--account", kAkey + ":" + kSkey});
  RunResult r = Client(svc.url, {"-o", "key.zip", "-type", "wbaes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[INFO] Key=")) << r.err;
  EXPECT_EQ(ReadFile(dir / "key.zip").substr(0, 2), "PK");
}

TEST_F(LocalRun, RefusalsEndWithTheirStatuses) {
  LocalService svc({"--account", kAkey + ":" + kSkey, "--daily-quota", "1"});
  RunResult wrong = Client(svc.url, {"-i", "app.apk", "-o", "o.apk", "-nocache"}, "not-the-secret");
  EXPECT_EQ(wrong.status, 10) << wrong.err;
  EXPECT_TRUE(Has(Joined(Messages(wrong.err)), "[ERROR] message: check sign error\n")) << wrong.err;

  RunResult unknown = e2e::Run({"-url", svc.url, "-akey", "nobody", "-skey", "x", "-o", "k.zip", "-type", "wbaes"},
                               dir.path);
  EXPECT_EQ(unknown.status, 8) << unknown.err;

  RunResult used = Client(svc.url, {"-i", "app.apk", "-o", "o.apk", "-nocache"});
  EXPECT_EQ(used.status, 0) << used.err;
  RunResult over = Client(svc.url, {"-i", "app.apk", "-o", "o2.apk", "-nocache"});
  EXPECT_EQ(over.status, 2) << over.err;
  EXPECT_TRUE(Has(over.err, "overload daily")) << over.err;
  EXPECT_FALSE(Exists(dir / "o2.apk"));
}

}  // namespace
}  // namespace e2e
