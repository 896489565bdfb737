// The client verifies the service's certificate and refuses one it cannot trust.
#include <gtest/gtest.h>

#include "service.h"

namespace e2e {
namespace {

// Makes a self-signed certificate for 127.0.0.1 in `dir`; false when openssl is missing.
bool MakeSelfSigned(const TempDir& dir) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem") + "' -out '" +
                    (dir / "cert.pem") + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(Tls, SelfSignedServiceIsRefused) {
  TempDir dir;
  ASSERT_TRUE(MakeSelfSigned(dir)) << "openssl is needed to make a certificate";
  httplib::SSLServer svr((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(svr.is_valid());
  int hits = 0;
  svr.Get("/api/v5/apk/status", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    Reply(res, Complete("t", "", "/f", "x"));
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  RunResult r = e2e::Run({"-url", "https://127.0.0.1:" + std::to_string(port), "-akey", "AK", "-g", "t", "-o", "o.apk"},
                    dir.path);
  svr.stop();
  t.join();
  EXPECT_EQ(r.status, 16) << r.err;
  EXPECT_EQ(hits, 0);
  auto msgs = Joined(Messages(r.err));
  EXPECT_TRUE(Has(msgs, "[ERROR] check pack status error")) << msgs;
  EXPECT_TRUE(Has(msgs, "certificate")) << msgs;
  EXPECT_TRUE(Has(msgs, "[INFO] Protection task failed: ")) << msgs;
  EXPECT_FALSE(Exists(dir / "o.apk"));
}

}  // namespace
}  // namespace e2e
