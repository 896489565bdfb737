// Tests of the redirect policy: a POST's method and body kept through 301, 302, 307 and 308 and
// refused on a 303, a streamed body rewound or failing, and the redirects refused with their reason.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/testserver.h"
#include "testca.h"

namespace http {
namespace {

using testserver::EnvVar;
using testserver::MakeCertificates;
using testserver::Pattern;
using testserver::RefusingPort;
using testserver::Seen;
using testserver::TestServer;

// Every redirect that keeps the method sends the body again whole, a streamed one rewound to
// its start; a 303, which would send the POST on as a GET, stops the request and names itself.
TEST(Http, PostRedirectsKeepTheMethodAndBody) {
  TestServer server;
  // The body is larger than the 1 MiB upload buffer, so a streamed send takes several reads and
  // leaves `off` well past the start before any rewind.
  const std::string body = Pattern((3 << 20) + 5);
  for (bool streamed : {false, true}) {
    for (int code : {301, 302, 303, 307, 308}) {
      std::string label = std::to_string(code) + (streamed ? ", streamed" : ", declared length");
      // Both are declared per request, outside the `if`, because the callbacks hold them by
      // reference and run during Perform, and each request has to start reading at 0.
      size_t off = 0;
      std::vector<int64_t> seeks;
      Request req;
      req.method = "POST";
      req.url = server.Url("/moved/" + std::to_string(code));
      if (streamed) {
        req.reader = [&](char* buf, size_t size, std::string*) {
          size_t n = std::min(size, body.size() - off);
          std::memcpy(buf, body.data() + off, n);
          off += n;
          return n;
        };
        req.seeker = [&](int64_t offset) {
          seeks.push_back(offset);
          // The reader carries on from `off`, so moving it is the whole rewind. Without it the
          // second send would begin where the first one stopped and the target would get a short
          // or empty body.
          off = size_t(offset);
          return true;
        };
      } else {
        req.body = body;
      }
      // The counts are taken before and after each request, since the server is shared by all ten
      // and only the difference belongs to this one.
      auto [posts, gets] = server.EchoCounts();
      Response resp;
      std::string err;
      bool ok = Perform(req, &resp, &err);
      auto [posts_after, gets_after] = server.EchoCounts();
      // A POST turned into a GET would show up as one more GET on the echo path, so this is
      // checked for every code, the refused 303 included.
      EXPECT_EQ(gets_after, gets) << label;
      if (code == 303) {
        EXPECT_FALSE(ok) << label;
        EXPECT_EQ(err, "redirect 303 See Other to " + server.Url("/echo") +
                           " refused: it would send the POST on as a GET without its body") << label;
        EXPECT_TRUE(resp.redirect_failed) << label;
        // The 303 itself did arrive, but a redirect that was not followed is no answer, so no
        // status is reported.
        EXPECT_EQ(resp.code, 0) << label;
        EXPECT_EQ(posts_after, posts) << label;
        continue;
      }
      ASSERT_TRUE(ok) << label << ": " << err;
      EXPECT_EQ(resp.code, 201) << label;
      EXPECT_EQ(posts_after, posts + 1) << label;
      Seen seen = server.LastPost();
      EXPECT_EQ(seen.body.size(), body.size()) << label;
      EXPECT_TRUE(seen.body == body) << label << ": body differs";
      if (streamed) {
        // One rewind, to the very start, is expected; more entries would mean that the body was
        // sent more often than the single redirect asks for.
        EXPECT_EQ(seeks, std::vector<int64_t>{0}) << label;
        EXPECT_EQ(seen.transfer_encoding, "chunked") << label;
      } else {
        EXPECT_EQ(seen.content_length, std::to_string(body.size())) << label;
      }
    }
  }
}

TEST(Http, StreamedPostThatCannotRewindFailsOnARedirect) {
  TestServer server;
  Request req;
  req.method = "POST";
  req.url = server.Url("/moved/307");
  bool sent = false;
  // One byte is handed out before the end is signalled, so the body has been partly consumed and
  // following the 307 needs the seeker, which refuses.
  req.reader = [&](char* buf, size_t, std::string*) -> size_t {
    if (sent) return 0;
    sent = true;
    buf[0] = 'x';
    return 1;
  };
  req.seeker = [](int64_t) { return false; };
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_EQ(err, "the request body could not be sent again for the redirect to /echo");
  EXPECT_EQ(resp.code, 0);
}

// Redirects that would leave https, leave the web or never end are refused with their reason,
// and no reply counts as the answer.
TEST(Http, RefusedRedirects) {
  std::string dir, make_err;
  testca::TestCA ca;
  ASSERT_TRUE(MakeCertificates(&dir, &ca, &make_err)) << make_err;
  TestServer plain;
  httplib::SSLServer srv(ca.cert.c_str(), ca.key.c_str());
  ASSERT_TRUE(srv.is_valid());
  // The server's thread writes this counter, so it is read only after that thread has been joined.
  int https_hits = 0;
  srv.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    ++https_hits;
    res.set_redirect(plain.Url("/ok"), 302);
  });
  srv.Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 307); });
  srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  srv.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  int closed_port = 0;
  int gone = RefusingPort(&closed_port);
  ASSERT_GE(gone, 0);
  // The address is https so that it passes the rule for redirects from https and fails only when
  // the connection is tried.
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port) + "/ok";
  srv.Get("/to-closed", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(closed, 302); });
  // Binding comes before listening because the port, and with it every address in the cases, is
  // known only then.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { srv.listen_after_bind(); });
  // The outcome is kept and asserted after the join: a fatal assertion here would leave the
  // function with a joinable thread, whose destructor ends the program.
  bool started = testca::WaitUntilRunning(srv);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string url;
    bool ok;
    std::string error;
    bool whole = true;  // false: `error` starts the text, libcurl's own words follow
  };
  // SetRedirectPolicy allows ten redirects, so the eleventh 302 from the loop ends that request.
  // The first case is the control: https to https is followed, which shows that the certificate
  // set-up works and the other failures have their own causes.
  const Case cases[] = {
      {base + "/to-https", true, ""},
      // The 3xx is no answer when its target cannot be reached: the target is the cause.
      {base + "/to-closed", false, "redirect to " + closed + " failed: Failed to connect to 127.0.0.1 port ", false},
      {base + "/to-http", false, "redirect to " + plain.Url("/ok") + " refused: a request made over https follows only https addresses"},
      {base + "/loop", false, "too many redirects (more than 10; a redirect loop?), the last to /loop"},
      {plain.Url("/redirect-file"), false, "redirect to file:///etc/passwd refused: only http and https addresses are followed"},
  };
  std::vector<std::string> errors;
  std::vector<Response> resps;
  std::vector<bool> oks;
  {
    // SetCertificateStore reads the variable anew in each Perform, so it has to stay set for the
    // whole loop. Without the test CA the https cases would fail in the TLS handshake, before any
    // redirect.
    EnvVar file("SSL_CERT_FILE", ca.ca);
    for (const Case& c : cases) {
      Request req;
      req.url = c.url;
      Response resp;
      std::string err;
      oks.push_back(Perform(req, &resp, &err));
      errors.push_back(err);
      resps.push_back(resp);
    }
  }
  // The listening call returns only after the stop, so joining first would wait forever.
  srv.stop();
  thread.join();
  ASSERT_TRUE(started);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(oks[i], cases[i].ok) << cases[i].url << ": " << errors[i];
    // For the closed port only the start of the text is compared, because the port number and
    // libcurl's own words follow it.
    EXPECT_EQ(cases[i].whole ? errors[i] : errors[i].substr(0, cases[i].error.size()), cases[i].error) << cases[i].url;
    if (!cases[i].ok) {
      EXPECT_EQ(resps[i].code, 0) << cases[i].url;
      EXPECT_FALSE(resps[i].cut) << cases[i].url;
      EXPECT_TRUE(resps[i].redirect_failed) << cases[i].url;
    }
  }
  // The request reached the https server once and was refused there, with no second try.
  EXPECT_EQ(https_hits, 1);
  // The descriptor is held until the requests are done, as one of the cases depends on its port
  // refusing connections.
  close(gone);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace http
