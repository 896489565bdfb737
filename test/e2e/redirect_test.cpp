// Redirects of the service's POST requests, the key archive's failures with their causes,
// download addresses that need escaping, and the User-Agent every request carries.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "service.h"
#include "testca.h"
#include "utils/utils.h"

namespace e2e {
namespace {

const std::string kSecret = "Redirect-Secret-5a1";
const std::string kInput = std::string(300 * 1024, 'i') + "end of input";
const std::string kResult = "protected result bytes";
const std::string kPrevious = "previous output";

// The parts of a form as name, file name and value, for comparing two sendings.
std::vector<std::string> Flat(const Received& r) {
  std::vector<std::string> out;
  for (auto& p : r.parts) out.push_back(p.name + "|" + p.filename + "|" + p.value);
  if (r.parts.empty()) out.push_back(r.body);
  return out;
}

// A scripted service whose POST paths answer normally, or redirect to the same path below
// "/moved" with the status a case chooses; both are recorded.
struct Redirects : ::testing::Test {
  Server s;
  TempDir dir;
  std::vector<Received> posts;  // every POST body in arrival order, whatever its path
  std::string redirected;       // the POST path that answers with a redirect
  int code = 0;
  std::string status_json, key_json;

  void SetUp() override {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path.rfind("/moved", 0) == 0 ? req.path.substr(6) : req.path;
      if (req.path == redirected) {
        res.set_redirect("/moved" + req.target, code);
        return;
      }
      if (path == "/api/v5/apk/cached") Reply(res, R"({"success":true,"data":{}})");
      if (path == "/api/v5/apk") Reply(res, R"({"success":true,"data":{"taskId":"t-1"}})");
      if (path == "/api/v5/apk/genkey") Reply(res, key_json);
    };
    const std::string posts_re = R"((/moved)?/api/v5/apk(/cached|/genkey)?)";
    PostRaw(s, posts_re, &posts, answer);
    // Where a POST sent on as a GET would land: recorded, and refused.
    s.svr.Get(posts_re, [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, status_json);
    });
    s.svr.Get("/files/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == "r.apk" || req.matches[1] == "my app.apk" || req.matches[1] == "k.zip")
        res.set_content(kResult, "application/octet-stream");
      else res.status = 404;
    });
    s.Start();
    status_json = Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult));
    key_json = R"({"success":true,"data":{"taskId":"k-1","path":"/files/k.zip","md5":")" + Md5Hex(kResult) +
               R"(","key":"K-1"}})";
    WriteFile(dir / "in.apk", kInput);
  }

  RunResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-url", s.URL(), "-akey", "AK", "-o", "out.apk", "-v"});
    RunResult r = e2e::Run(args, dir.path, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(Has(r.out + r.err, kSecret));
    return r;
  }
};

// 301, 302, 307 and 308 on each POST send it again, method and body whole, to the new address;
// a 303, which would send it on as a bodiless GET, fails that request with a line naming the
// redirect and its target, and the target is never asked.
TEST_F(Redirects, PostRedirectsKeepTheMethodAndBodyOr303Fails) {
  const std::vector<std::string> protect = {"-skey", kSecret, "-i", "in.apk"};
  const std::vector<std::string> key = {"-skey", kSecret, "-type", "wbaes"};
  struct Exchange {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status_on_303;
    std::string line_on_303;  // up to the random run tag in the address
  } exchanges[] = {
      // A failed lookup only means no cached result: the upload follows.
      {"cached lookup", "/api/v5/apk/cached", protect, 0, "[DEBUG] load cache failed. redirect 303 See Other to "},
      {"upload", "/api/v5/apk", protect, 7, "[ERROR] error: redirect 303 See Other to "},
      {"key request", "/api/v5/apk/genkey", key, 16, "[ERROR] error: redirect 303 See Other to "},
  };
  for (auto& ex : exchanges) {
    for (int c : {301, 302, 303, 307, 308}) {
      std::string label = std::string(ex.name) + ", " + std::to_string(c);
      redirected = ex.path;
      code = c;
      WriteFile(dir / "out.apk", kPrevious);
      size_t seen_before = s.Requests().size(), posts_before = posts.size();
      RunResult r = Run(ex.args);
      std::string msgs = Joined(Messages(r.err));
      std::vector<Seen> seen = s.Requests();
      seen.erase(seen.begin(), seen.begin() + std::ptrdiff_t(seen_before));
      std::vector<Received> bodies(posts.begin() + std::ptrdiff_t(posts_before), posts.end());
      ASSERT_EQ(bodies.size(), size_t(std::count_if(seen.begin(), seen.end(), [](auto& q) { return q.method == "POST"; })))
          << label;
      // What reached the redirecting path and its target, in order, with the bodies posted.
      std::vector<std::string> at_path, at_target;
      std::vector<Received> path_bodies, target_bodies;
      for (size_t i = 0, p = 0; i < seen.size(); ++i) {
        bool post = seen[i].method == "POST";
        if (seen[i].path == ex.path) {
          at_path.push_back(seen[i].method);
          if (post) path_bodies.push_back(bodies[p]);
        }
        if (seen[i].path == "/moved" + ex.path) {
          at_target.push_back(seen[i].method);
          if (post) target_bodies.push_back(bodies[p]);
        }
        if (post) ++p;
      }
      if (c == 303) {
        EXPECT_EQ(r.status, ex.status_on_303) << label << "\n" << msgs;
        std::string target = s.URL() + "/moved" + ex.path;
        EXPECT_TRUE(Has(msgs, ex.line_on_303 + target)) << label << "\n" << msgs;
        EXPECT_TRUE(Has(msgs, " refused: it would send the POST on as a GET without its body\n")) << label << "\n" << msgs;
        EXPECT_TRUE(at_target.empty()) << label;
        // A refused redirect is not tried again: one POST, never a second task.
        EXPECT_EQ(at_path, std::vector<std::string>{"POST"}) << label;
      } else {
        EXPECT_EQ(r.status, 0) << label << "\n" << msgs;
        EXPECT_EQ(at_path, std::vector<std::string>{"POST"}) << label;
        EXPECT_EQ(at_target, std::vector<std::string>{"POST"}) << label;
        ASSERT_EQ(target_bodies.size(), 1u) << label;
        EXPECT_EQ(Flat(target_bodies[0]), Flat(path_bodies[0])) << label;
        EXPECT_FALSE(Flat(path_bodies[0])[0].empty()) << label;
        if (ex.path == "/api/v5/apk") {
          bool whole = false;
          for (auto& part : target_bodies[0].parts) whole = whole || (part.name == "file" && part.value == kInput);
          EXPECT_TRUE(whole) << label << ": the file did not arrive whole";
        }
        EXPECT_TRUE(Has(msgs, ex.path == "/api/v5/apk/genkey" ? "[INFO] Key=K-1\n" : "[INFO] Done, file saved at "))
            << label << "\n" << msgs;
        EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult) << label;
      }
      if (r.status != 0) {
        EXPECT_TRUE(ReadFile(dir / "out.apk") == kPrevious) << label;
      }
    }
  }
}

// A status reply may name its file with a space in it, or already escaped: both are fetched.
// Every request of the run names the client.
TEST_F(Redirects, DownloadAddressesAreEscapedAndEveryRequestNamesTheClient) {
  for (std::string url : {"/files/my app.apk", "/files/my%20app.apk"}) {
    status_json = Complete("t-1", s.URL(), url, Md5Hex(kResult));
    size_t before = s.Requests().size();
    RunResult r = Run({"-g", "t-1"});
    EXPECT_EQ(r.status, 0) << url << "\n" << r.err;
    EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult) << url;
    std::vector<Seen> seen = s.Requests();
    ASSERT_EQ(seen.size(), before + 2) << url;
    EXPECT_EQ(seen.back().path, "/files/my app.apk") << url;
  }
  redirected.clear();
  RunResult r = Run({"-skey", kSecret, "-i", "in.apk"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string agent = std::string("kelvane/") + utils::Version;
  for (auto& seen : s.Requests()) EXPECT_EQ(Header(seen, "User-Agent"), agent) << seen.method << " " << seen.path;
}

// A key archive that cannot be fetched keeps its "task failed" line, followed by one line with
// the address and the cause; the status is 20 and the output stays as it was.
TEST_F(Redirects, KeyArchiveFailuresNameTheCauseAndAddress) {
  std::string ca_dir = dir / "ca";
  ASSERT_EQ(::mkdir(ca_dir.c_str(), 0755), 0);
  testca::TestCA ca;
  std::string ca_err;
  if (!testca::HaveOpenssl()) GTEST_SKIP() << "the openssl tool is missing";
  ASSERT_TRUE(testca::Make(ca_dir, &ca, &ca_err)) << ca_err;

  // The https service: it answers the key request, and every archive path as its case says.
  httplib::SSLServer tls(ca.cert.c_str(), ca.key.c_str());
  httplib::SSLServer wrong_host(ca.wrong_host_cert.c_str(), ca.wrong_host_key.c_str());
  ASSERT_TRUE(tls.is_valid() && wrong_host.is_valid());
  int wrong_port = wrong_host.bind_to_any_port("127.0.0.1");
  const std::string wrong_url = "https://127.0.0.1:" + std::to_string(wrong_port);
  std::string archive;
  tls.Post("/api/v5/apk/genkey", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":true,"data":{"taskId":"k-1","path":")" + archive + R"(","md5":")" + Md5Hex(kResult) +
                   R"(","key":"K-1"}})");
  });
  tls.Get("/keys/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name == "loop.zip") res.set_redirect("/keys/loop.zip", 302);
    else if (name == "plain.zip") res.set_redirect(s.URL() + "/files/k.zip", 302);
    else if (name == "wrong-host.zip") res.set_redirect(wrong_url + "/files/k.zip", 302);
    else if (name == "other.zip") res.set_content("other bytes", "application/zip");
    else res.status = 404;
  });
  wrong_host.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kResult, "x"); });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t1([&] { tls.listen_after_bind(); }), t2([&] { wrong_host.listen_after_bind(); });
  struct Stop {
    httplib::SSLServer &a, &b;
    std::thread &ta, &tb;
    ~Stop() {
      a.stop();
      b.stop();
      ta.join();
      tb.join();
    }
  } stop{tls, wrong_host, t1, t2};
  ASSERT_TRUE(testca::WaitUntilRunning(tls) && testca::WaitUntilRunning(wrong_host));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string path, cause;
  } cases[] = {
      {"/keys/none.zip", "response code: 404 Not Found"},
      {"/keys/loop.zip", "too many redirects (more than 10; a redirect loop?), the last to /keys/loop.zip"},
      {"/keys/plain.zip", "redirect to " + s.URL() + "/files/k.zip refused: a request made over https follows only "
                                                      "https addresses"},
      {"/keys/wrong-host.zip", "redirect to " + wrong_url + "/files/k.zip failed: SSL: no alternative certificate "
                                                             "subject name matches target host name '127.0.0.1'"},
      {"/keys/other.zip", "file md5 mismatch"},
  };
  for (auto& c : cases) {
    archive = c.path;
    WriteFile(dir / "out.apk", kPrevious);
    RunResult r = e2e::RunWithEnv({"-url", base, "-akey", "AK", "-skey", kSecret, "-o", "out.apk", "-type", "wbaes"},
                                  {{"SSL_CERT_FILE", ca.ca}}, dir.path, 60);
    EXPECT_EQ(r.status, 20) << c.path << "\n" << r.err;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, "[ERROR] task failed\n[ERROR] key archive download from " + base + c.path + " failed: " +
                              c.cause + "\n"))
        << c.path << "\n" << msgs;
    EXPECT_FALSE(Has(r.out + r.err, kSecret));
    EXPECT_TRUE(ReadFile(dir / "out.apk") == kPrevious) << c.path;
  }
}

}  // namespace
}  // namespace e2e
