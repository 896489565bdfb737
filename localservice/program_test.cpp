// Tests of the built program from start to stop: signals, a taken port, slow clients and the worker
// pool, hidden secrets, the addresses given out, HTTPS and command lines it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "jsonparse.h"
#include "programtest.h"
#include "rules/accounts.h"
#include "rules/md5.h"
#include "testca.h"
#include "testutil.h"
#include "textmatch.h"

namespace ls {
namespace {

using namespace programtest;

TEST(Program, ServesAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    fs::create_directory(dir / "tmp");
    Program prog({"--listen", "127.0.0.1:0", "--account", kAkey + ":" + kSkey}, dir / "err.log", dir / "tmp");
    std::string address = prog.FirstLine();
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator()), 1);  // its data

    httplib::Client cli(address);
    auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto key = cli.Post("/api/v5/apk/genkey?Q=zz", httplib::MultipartFormDataItems{{"akey", kAkey, "", ""},
                                                                                {"sign", "nope", "", ""}});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status, 400);

    EXPECT_EQ(prog.StopWith(sig), 0);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the temporary data directory is gone
    std::string log = ReadFile(dir / "err.log");
    EXPECT_NE(log.find("GET /api/v5/apk/status 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("POST /api/v5/apk/genkey 400 "), std::string::npos) << log;
    EXPECT_EQ(log.find(kSkey), std::string::npos) << log;
    EXPECT_EQ(log.find("task_id="), std::string::npos) << log;
    EXPECT_EQ(log.find("nope"), std::string::npos) << log;
    // Each line starts with the monotonic time the request arrived and ends with its User-Agent.
    EXPECT_TRUE(textmatch::Contains(log, R"((^|\n)[0-9]+\.[0-9]{6} GET /api/v5/apk/status 200 [0-9]+ bytes )"
                                         R"([0-9]+ ms agent "cpp-httplib/0\.11\.4" client 127\.0\.0\.1\n)"))
        << log;
  }
}

TEST(Program, ASecondInstanceOnATakenPortFails) {
  TempDir dir;
  Program first({"--account", kAkey + ":" + kSkey}, dir / "first.log", dir.path);
  const std::string address = first.FirstLine();
  ASSERT_FALSE(address.empty());
  const std::string taken = "127.0.0.1:" + std::to_string(PortOf(address));
  Program second({"--listen", taken, "--account", kAkey + ":" + kSkey}, dir / "second.log", dir.path);
  int status = 0;
  waitpid(second.pid, &status, 0);
  second.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(dir / "second.log").find("cannot listen on " + taken), std::string::npos)
      << ReadFile(dir / "second.log");
}

TEST(Program, SlowClientsLeaveOthersServed) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  // Twice as many connections as the workers kept ready, each sending a byte now and then.
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Trickler>(port));
    slow.back()->Send("G");
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& t : slow) t->Send("E");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(5);
  const auto start = std::chrono::steady_clock::now();
  auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  drip.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(testjson::Parse(res->body)["message"], "task not found");
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(Program, AStopClosesATricklingUploadAfterItsGraceTime) {
  TempDir dir;
  fs::create_directory(dir / "data");
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", dir / "data"}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  Trickler t(port);
  ASSERT_TRUE(t.Send("POST /api/v5/apk?Q=x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                     kBoundary + "\r\nContent-Length: 100000\r\n\r\n--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.apk\"\r\n\r\n"));
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done && t.Send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  });
  // The upload is under way once its directory exists.
  // (tasks/ itself is there from the start).
  for (int i = 0; i < 100 && (!fs::exists(dir / "data/tasks") || fs::is_empty(dir / "data/tasks")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  drip.join();
  EXPECT_LT(took, std::chrono::seconds(8));  // five seconds of grace, then the connection is closed
  EXPECT_TRUE(fs::is_empty(dir / "data/tasks")) << "a partial upload was left";
  EXPECT_NE(ReadFile(dir / "err.log").find("closed 1 connection(s) at stop"), std::string::npos);
}

// Threads of a running program, from /proc.
int ThreadsOf(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(Program, SilentConnectionsCostNoThreads) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(cli.Get("/healthz"));
  const int idle = ThreadsOf(prog.pid);
  {
    // Many more silent connections than there are threads, each waiting for its request to come;
    // a status query is still answered, and no thread is started for them.
    std::vector<std::unique_ptr<Trickler>> silent;
    for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<Trickler>(port));
    cli.set_read_timeout(5);
    auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
    ASSERT_TRUE(res);
    EXPECT_EQ(testjson::Parse(res->body)["message"], "task not found");
    EXPECT_LE(ThreadsOf(prog.pid), idle);
  }
}

TEST(Program, AccountSecretsAreHiddenFromTheProcessList) {
  TempDir dir;
  Program prog({"--account", "first:hidden-one", "--account=second:hidden-two"}, dir / "err.log", dir.path);
  ASSERT_FALSE(prog.FirstLine().empty());
  std::string cmdline = ReadFile("/proc/" + std::to_string(prog.pid) + "/cmdline");
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  EXPECT_EQ(cmdline.find("hidden"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("first:xxxxxxxxxx"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--account=second:xxxxxxxxxx"), std::string::npos) << cmdline;
}

TEST(Program, DownloadAddressesNameAHostClientsCanReach) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line, host;  // "PORT" stands for the port served
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, "http://0.0.0.0:PORT", "http://127.0.0.1:PORT"},
      {{"--listen", "0.0.0.0:0", "--public-url", "http://build-host.example:8080"}, "http://build-host.example:8080",
       "http://build-host.example:8080"},
      {{"--listen", "127.0.0.1:0"}, "http://127.0.0.1:PORT", "http://127.0.0.1:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--account", kAkey + ":" + kSkey});
    Program prog(args, dir / "err.log", dir.path);
    const std::string first = prog.FirstLine();
    // The start line on standard error names the address listened on.
    textmatch::Groups m;
    std::string log;
    for (int i = 0; i < 100 && (m = textmatch::Find(log, R"(listening on [^ ]*:([0-9]+),)")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = ReadFile(dir / "err.log");
    }
    ASSERT_FALSE(m.empty()) << log;
    const int port = std::stoi(m[1]);
    auto expand = [&](std::string s) {
      auto at = s.find("PORT");
      if (at != std::string::npos) s.replace(at, 4, std::to_string(port));
      return s;
    };
    EXPECT_EQ(first, expand(c.first_line));
    httplib::Client cli("127.0.0.1", port);
    const std::string content = "file";
    auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                       "multipart/form-data; boundary=" + kBoundary);
    ASSERT_TRUE(up);
    std::string id = testjson::Parse(up->body)["data"]["taskId"];
    auto st = cli.Get("/api/v5/apk/status?task_id=" + id + "&akey=" + kAkey);
    ASSERT_TRUE(st);
    EXPECT_EQ(testjson::Parse(st->body)["data"]["host"], expand(c.host));
  }
}

TEST(Program, ServesHttpsWithTheGivenCertificate) {
  if (!testca::HaveOpenssl()) GTEST_SKIP() << "openssl is needed";
  TempDir dir;
  testca::TestCA ca;
  std::string err;
  ASSERT_TRUE(testca::Make(dir.path, &ca, &err)) << err;
  const std::string cert = ca.cert, key = ca.key;
  Program prog({"--tls-cert", cert, "--tls-key", key, "--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  std::string address = prog.FirstLine();
  ASSERT_EQ(address.rfind("https://127.0.0.1:", 0), 0u) << address;
  httplib::SSLClient cli("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
  cli.set_ca_cert_path(ca.ca.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(testjson::Parse(res->body)["message"], "task not found");
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
}

TEST(Program, BadCommandLinesAndStartFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--no-such-option"}, 2},
      {{"--listen", "nohostport"}, 2},
      {{"--daily-quota", "-1"}, 2},
      {{"--tls-cert", "only-cert.pem"}, 2},
      {{"--accounts", "/nonexistent/accounts"}, 2},
      {{"--accounts", "/"}, 2},
      {{"--account", "ak:"}, 2},
      {{"--max-upload", "12Q"}, 2},
      {{"--public-url", "http://build-host:8080/path"}, 2},
      {{"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"}, 1},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    Program prog(c.args, dir / "err.log", dir.path);
    int status = 0;
    waitpid(prog.pid, &status, 0);
    prog.pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadFile(dir / "err.log");
  }
}

}  // namespace
}  // namespace ls
