// The client behind a real HTTP/2 front (nginx on loopback, with a certificate from the test
// authority) that redirects the upload with 307 or 308: the streamed upload goes over HTTP/1.1
// and is sent again whole; the other requests use HTTP/2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service.h"
#include "testca.h"

namespace e2e {
namespace {

const std::string kSecret = "H2-Secret-77e0";
const std::string kResult = "protected bytes behind the front";

// The nginx program: Debian installs it in /usr/sbin, which a user's PATH may lack.
std::string NginxProgram() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// nginx in the foreground, one process, everything under its own directory; one https server
// per redirect status, each in front of `backend`. Stopped when the object goes.
struct Nginx {
  TempDir dir;
  pid_t pid = -1;
  std::vector<std::pair<int, int>> ports;  // redirect status, port
  std::string why;                         // why it did not start

  bool Start(const std::string& program, const testca::TestCA& ca, const std::string& backend,
             const std::vector<int>& codes) {
    for (const char* sub : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi"}) ::mkdir((dir.path + sub).c_str(), 0700);
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (dir / "nginx.pid") + ";\nerror_log " +
        (dir / "error.log") + " info;\nevents { worker_connections 64; }\nhttp {\n" +
        "  log_format proto '$request_method $uri $server_protocol $status';\n" +
        "  access_log " + (dir / "access.log") + " proto;\n" +
        "  client_body_temp_path " + (dir / "body") + ";\n  proxy_temp_path " + (dir / "proxy") + ";\n" +
        "  fastcgi_temp_path " + (dir / "fastcgi") + ";\n  uwsgi_temp_path " + (dir / "uwsgi") + ";\n" +
        "  scgi_temp_path " + (dir / "scgi") + ";\n  client_max_body_size 0;\n  absolute_redirect off;\n";
    for (int code : codes) {
      int port = FreePort();
      ports.emplace_back(code, port);
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
              "    ssl_certificate " + ca.cert + ";\n    ssl_certificate_key " + ca.key + ";\n" +
              "    location = /api/v5/apk { return " + std::to_string(code) + " /moved/api/v5/apk$is_args$args; }\n" +
              "    location /moved/ { proxy_pass " + backend + "/; }\n" +
              "    location / { proxy_pass " + backend + "; }\n  }\n";
    }
    conf += "}\n";
    WriteFile(dir / "nginx.conf", conf);
    std::string conf_path = dir / "nginx.conf", error_log = dir / "error.log";
    std::vector<int> listening;
    for (auto& [code, port] : ports) listening.push_back(port);
    pid = StartListening({program, "-p", dir.path, "-e", error_log, "-c", conf_path}, listening);
    if (pid > 0) return true;
    why = ReadFile(dir / "error.log");
    if (why.empty()) why = "not accepting after 10 s";
    return false;
  }
  std::string AccessLog() { return ReadFile(dir / "access.log"); }
  ~Nginx() { StopChild(&pid); }
};

TEST(Http2Front, RedirectedUploadGoesOverHttp11AndIsSentAgainWhole) {
  std::string program = NginxProgram();
  if (program.empty()) GTEST_SKIP() << "nginx is not installed (bash scripts/setup.sh installs it)";
  if (!testca::HaveOpenssl()) GTEST_SKIP() << "the openssl tool is missing";
  TempDir dir;
  std::string ca_dir = dir / "ca";
  ASSERT_EQ(::mkdir(ca_dir.c_str(), 0755), 0);
  testca::TestCA ca;
  std::string ca_err;
  ASSERT_TRUE(testca::Make(ca_dir, &ca, &ca_err)) << ca_err;

  // The service behind the front, on plain http; the file server is part of it.
  Server s;
  std::vector<Received> uploads, lookups;
  PostRaw(s, "/api/v5/apk/cached", &lookups, [](auto&, auto& res) { Reply(res, R"({"success":true,"data":{}})"); });
  PostRaw(s, "/api/v5/apk", &uploads, [](auto&, auto& res) {
    Reply(res, R"({"success":true,"data":{"taskId":"t-1"}})");
  });
  s.svr.Get("/api/v5/apk/status", [&s](const httplib::Request&, httplib::Response& res) {
    Reply(res, Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult)));
  });
  s.svr.Get("/files/r.apk", [](auto&, httplib::Response& res) { res.set_content(kResult, "application/octet-stream"); });
  s.Start();

  Nginx nginx;
  if (!nginx.Start(program, ca, s.URL(), {307, 308}))
    GTEST_SKIP() << "nginx did not start on loopback: " << nginx.why;

  // Large enough that the form goes out in many pieces and the redirect comes while it is sent.
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = char((i * 131 + i / 4093) & 0xff);
  WriteFile(dir / "in.apk", input);
  for (auto& [code, port] : nginx.ports) {
    std::string label = std::to_string(code);
    size_t before = uploads.size();
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    // A stalled transfer would end at the upload's time limit: 20 s rather than the default 600.
    RunResult r = RunWithEnv({"-url", url, "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "out.apk", "-ut",
                              "20"},
                             {{"SSL_CERT_FILE", ca.ca}}, dir.path, 60);
    EXPECT_FALSE(r.timed_out) << label;
    EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
    EXPECT_FALSE(Has(r.out + r.err, kSecret)) << label;
    EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult) << label;
    // The service received the form once, through the new address, with the whole file.
    ASSERT_EQ(uploads.size(), before + 1) << label;
    bool whole = false;
    for (auto& part : uploads.back().parts) whole = whole || (part.name == "file" && part.value == input);
    EXPECT_TRUE(whole) << label << ": the file did not arrive whole";
  }
  // What the front saw: each upload redirected and then sent again, both over HTTP/1.1; the
  // lookups and status queries over HTTP/2.
  std::string log = nginx.AccessLog();
  for (int code : {307, 308}) {
    EXPECT_TRUE(Has(log, "POST /api/v5/apk HTTP/1.1 " + std::to_string(code) + "\n")) << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
  size_t moved = 0, h2 = 0, at = 0;
  for (; (at = log.find("POST /moved/api/v5/apk HTTP/1.1 200\n", at)) != std::string::npos; ++at) ++moved;
  for (at = 0; (at = log.find(" HTTP/2.0 200\n", at)) != std::string::npos; ++at) ++h2;
  EXPECT_EQ(moved, 2u) << log;
  EXPECT_EQ(h2, 4u) << log;  // per run: the cached lookup and the status query
  EXPECT_FALSE(Has(log, "POST /api/v5/apk HTTP/2.0")) << log;
}

}  // namespace
}  // namespace e2e
