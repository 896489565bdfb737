// Tests of the certificate checks over https and of the store taken from SSL_CERT_FILE and
// SSL_CERT_DIR.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "http/http.h"
#include "http/testserver.h"
#include "testca.h"

namespace http {
namespace {

using testserver::EnvVar;
using testserver::MakeCertificates;

// A certificate is trusted for its authority, its host name and its dates together, and the
// authority comes from SSL_CERT_FILE or SSL_CERT_DIR when set (in place of the system's store).
TEST(Http, CertificatesAndTheStoreFromTheEnvironment) {
  std::string dir, make_err;
  testca::TestCA ca;
  ASSERT_TRUE(MakeCertificates(&dir, &ca, &make_err)) << make_err;

  struct Case {
    const char* name;
    std::string cert, key, file, cadir;
    std::string error;  // a part of the error text when refused; empty when trusted
  };
  const Case cases[] = {
      {"no variables: the system store", ca.cert, ca.key, "", "", "certificate"},
      {"SSL_CERT_FILE", ca.cert, ca.key, ca.ca, "", ""},
      {"SSL_CERT_DIR", ca.cert, ca.key, "", ca.ca_dir, ""},
      {"both, the file of another authority", ca.cert, ca.key, ca.other_ca, ca.ca_dir, ""},
      {"another authority only", ca.cert, ca.key, ca.other_ca, "", "certificate"},
      {"a missing file", ca.cert, ca.key, dir + "/missing.pem", "", "certificate file"},
      {"wrong host", ca.wrong_host_cert, ca.wrong_host_key, ca.ca, "",
       "subject name matches target host name '127.0.0.1'"},
      {"expired", ca.expired_cert, ca.expired_key, ca.ca, "", "expired"},
  };
  for (const Case& c : cases) {
    httplib::SSLServer srv(c.cert.c_str(), c.key.c_str());
    ASSERT_TRUE(srv.is_valid()) << c.name;
    srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { srv.listen_after_bind(); });
    bool started = testca::WaitUntilRunning(srv);

    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/ok";
    Response resp;
    std::string err;
    bool ok;
    {
      EnvVar file("SSL_CERT_FILE", c.file), cadir("SSL_CERT_DIR", c.cadir);
      ok = Perform(req, &resp, &err);
    }
    srv.stop();
    thread.join();
    ASSERT_TRUE(started) << c.name;

    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << err;
      EXPECT_EQ(resp.body, "secure") << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(resp.code, 0) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace http
