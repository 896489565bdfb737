// The client through a real proxy server (tinyproxy) on loopback, chosen by libcurl's environment
// rules; the proxy's own log shows which requests passed through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service.h"
#include "testca.h"

namespace e2e {
namespace {

const std::string kAkey = "proxy-akey";
const std::string kSkey = "proxy-secret-31b9";

// tinyproxy in the foreground with a minimal configuration; stopped when the object goes.
struct TinyProxy {
  TempDir dir;
  pid_t pid = -1;
  int port = 0;

  // False when it did not start accepting within 10 s.
  bool Start() {
    // The port is picked before the proxy starts because the configuration has to name it.
    port = FreePort();
    // Loopback alone is listened on and allowed. LogLevel Connect makes tinyproxy log the request
    // lines that Requests() reads.
    WriteFile(dir / "tinyproxy.conf", "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\n" +
                                          "LogFile \"" + (dir / "tinyproxy.log") + "\"\nLogLevel Connect\n" +
                                          "Timeout 120\nMaxClients 20\n");
    std::string conf = dir / "tinyproxy.conf";
    // -d keeps tinyproxy in the foreground, so pid stays that of the proxy itself and the
    // destructor can stop it.
    pid = StartListening({"tinyproxy", "-d", "-c", conf}, {port});
    return pid > 0;
  }
  // A destructor's body runs before the members are destroyed, so the proxy has been stopped by
  // the time dir goes, with the log it writes to.
  ~TinyProxy() { StopChild(&pid); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The requests the proxy passed on, one line each ("GET http://host/path HTTP/1.1", "CONNECT host:port ...").
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (auto& line : Lines(ReadFile(dir / "tinyproxy.log"))) {
      size_t at = line.find("]: Request (file descriptor ");
      // What follows "): " is the request line: "[7]: Request (file descriptor 5): CONNECT host:1
      // HTTP/1.1" gives "CONNECT host:1 HTTP/1.1". The search starts at the match, so an earlier
      // "): " in the line is not taken.
      if (at != std::string::npos) out.push_back(line.substr(line.find("): ", at) + 3));
    }
    return out;
  }
};

TEST(Proxy, EveryExchangeGoesThroughTheProxyTheEnvironmentNames) {
  if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0) GTEST_SKIP() << "tinyproxy is not installed";
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Start()) << ReadFile(proxy.dir / "tinyproxy.log");
  TempDir dir;
  testca::TestCA ca;
  std::string err;
  ASSERT_TRUE(testca::Make(dir.path, &ca, &err)) << err;
  WriteFile(dir / "app.apk", "PK\x03\x04 an input that goes through a proxy");
  const std::string account = kAkey + ":" + kSkey;
  LocalService plain({"--account", account});
  // The certificate comes from the test's own authority, so the cases on this service name that
  // authority in SSL_CERT_FILE.
  LocalService tls({"--account", account, "--tls-cert", ca.cert, "--tls-key", ca.key});
  ASSERT_EQ(plain.url.rfind("http://127.0.0.1:", 0), 0u) << plain.url;
  ASSERT_EQ(tls.url.rfind("https://127.0.0.1:", 0), 0u) << tls.url;
  const std::string p = proxy.Address();
  // A tunnel request names host and port alone, and the paths travel encrypted inside it, so the
  // https cases can only count and compare CONNECT lines.
  const std::string tls_host = tls.url.substr(std::string("https://").size());

  // kProtect makes four exchanges (lookup, upload, status, download), kProtectNoCache the last
  // three of them, and kKey two, the request and its archive.
  enum Job { kProtect, kProtectNoCache, kKey };
  struct Case {
    const char* name;
    LocalService* svc;
    Job job;
    Env env;
    std::vector<std::string> through;  // the start of each request the proxy must show, in order
  } cases[] = {
      {"http_proxy: cached lookup, upload, status, download", &plain, kProtect, {{"http_proxy", p}},
       {"POST " + plain.url + "/api/v5/apk/cached ", "POST " + plain.url + "/api/v5/apk?Q=",
        "GET " + plain.url + "/api/v5/apk/status?task_id=", "GET " + plain.url + "/files/"}},
      {"http_proxy: key package and its archive", &plain, kKey, {{"http_proxy", p}},
       {"POST " + plain.url + "/api/v5/apk/genkey?Q=", "GET " + plain.url + "/keys/"}},
      {"ALL_PROXY", &plain, kProtectNoCache, {{"ALL_PROXY", p}},
       {"POST " + plain.url + "/api/v5/apk?Q=", "GET " + plain.url + "/api/v5/apk/status?", "GET " + plain.url + "/files/"}},
      {"all_proxy", &plain, kKey, {{"all_proxy", p}}, {"POST " + plain.url + "/api/v5/apk/genkey?", "GET " + plain.url + "/keys/"}},
      // The upper-case form is not read for http (a CGI program gets it from a request header).
      {"HTTP_PROXY is ignored", &plain, kProtectNoCache, {{"HTTP_PROXY", p}}, {}},
      {"no_proxy", &plain, kProtect, {{"http_proxy", p}, {"no_proxy", "127.0.0.1"}}, {}},
      {"NO_PROXY", &plain, kKey, {{"all_proxy", p}, {"NO_PROXY", "localhost,127.0.0.1"}}, {}},
      {"https_proxy: a tunnel for each exchange", &tls, kProtect, {{"https_proxy", p}, {"SSL_CERT_FILE", ca.ca}},
       {"CONNECT " + tls_host + " ", "CONNECT " + tls_host + " ", "CONNECT " + tls_host + " ", "CONNECT " + tls_host + " "}},
      {"HTTPS_PROXY", &tls, kKey, {{"HTTPS_PROXY", p}, {"SSL_CERT_FILE", ca.ca}},
       {"CONNECT " + tls_host + " ", "CONNECT " + tls_host + " "}},
      {"http_proxy is not for https", &tls, kKey, {{"http_proxy", p}, {"SSL_CERT_FILE", ca.ca}}, {}},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-url", c.svc->url, "-akey", kAkey, "-skey", kSkey, "-o", "out.bin"};
    if (c.job == kKey) args.insert(args.end(), {"-type", "wbaes"});
    else args.insert(args.end(), {"-i", "app.apk"});
    if (c.job == kProtectNoCache) args.push_back("-nocache");
    // One proxy and one log serve all cases, so the lines already there are counted first and cut
    // off after the run.
    size_t before = proxy.Requests().size();
    RunResult r = RunWithEnv(args, c.env, dir.path, 120);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    std::vector<std::string> seen = proxy.Requests();
    seen.erase(seen.begin(), seen.begin() + std::ptrdiff_t(before));
    // The counts have to match exactly: for a case with an empty list, no new line together with
    // status 0 shows that the exchanges went directly. The loop below also needs equal sizes to
    // index both lists.
    ASSERT_EQ(seen.size(), c.through.size()) << c.name << "\n" << Joined(seen);
    // rfind at position 0 tests for a prefix, since the run tag, the file names and the protocol
    // version that follow are not fixed.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].rfind(c.through[i], 0), 0u) << c.name << ": " << seen[i];
  }
}

}  // namespace
}  // namespace e2e
