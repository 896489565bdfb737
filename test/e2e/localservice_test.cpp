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

// The local service on a free loopback port; stopped (SIGTERM) when the object goes.
struct LocalService {
  pid_t pid = -1;
  std::string url;
  TempDir logs;

  explicit LocalService(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string log = logs / "service.log";
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      FILE* err = freopen(log.c_str(), "w", stderr);
      (void)err;
      std::vector<std::string> all = {KELVANE_LOCALSERVICE_BIN, "--account", kAkey + ":" + kSkey};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') url += c;
    close(out[0]);
  }
  ~LocalService() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string Log() { return ReadFile(logs / "service.log"); }
};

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
  LocalService svc({});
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
  LocalService svc({});
  RunResult r = Client(svc.url, {"-o", "key.zip", "-type", "wbaes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[INFO] Key=")) << r.err;
  EXPECT_EQ(ReadFile(dir / "key.zip").substr(0, 2), "PK");
}

TEST_F(LocalRun, RefusalsEndWithTheirStatuses) {
  LocalService svc({"--daily-quota", "1"});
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

TEST_F(LocalRun, SelfSignedHttpsServiceIsRefused) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "k.pem") + "' -out '" + (dir / "c.pem") +
                    "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  LocalService svc({"--tls-cert", dir / "c.pem", "--tls-key", dir / "k.pem"});
  ASSERT_EQ(svc.url.rfind("https://127.0.0.1:", 0), 0u) << svc.url;
  RunResult r = Client(svc.url, {"-i", "app.apk", "-o", "o.apk"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_TRUE(Has(r.err, "[ERROR] error: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "certificate")) << r.err;
  EXPECT_FALSE(Exists(dir / "o.apk"));
}

}  // namespace
}  // namespace e2e
