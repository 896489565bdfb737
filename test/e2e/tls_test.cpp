// The client verifies the service's certificate: against the system's store, or against the
// store that SSL_CERT_FILE or SSL_CERT_DIR names instead.
#include <gtest/gtest.h>

#include "recordedclock.h"
#include "service.h"
#include "testca.h"

namespace e2e {
namespace {

// Runs the client against three local HTTPS services, whose certificates are good, made for
// another host, or expired, and checks how each run ends. A first run with the authority trusted
// makes a task, and its id, cut from the debug log, is what the fetching cases pass to -g. A table
// then pairs a service, environment variables and a job with the expected exit status and log
// parts. The cases share one directory and one output name, so their order must not matter.
const std::string kAkey = "tls-akey";
const std::string kSkey = "tls-secret-5a7c";

TEST(Tls, TrustComesFromTheCertificateVariables) {
  TempDir dir;
  testca::TestCA ca;
  std::string err;
  ASSERT_TRUE(testca::Make(dir.path, &ca, &err)) << err;
  WriteFile(dir / "app.apk", "PK\x03\x04 an input for the certificate table");

  // One local service for each server certificate.
  const std::string account = kAkey + ":" + kSkey;
  LocalService good({"--account", account, "--tls-cert", ca.cert, "--tls-key", ca.key});
  LocalService wrong_host({"--account", account, "--tls-cert", ca.wrong_host_cert, "--tls-key", ca.wrong_host_key});
  LocalService expired({"--account", account, "--tls-cert", ca.expired_cert, "--tls-key", ca.expired_key});
  for (LocalService* svc : {&good, &wrong_host, &expired})
    ASSERT_EQ(svc->url.rfind("https://127.0.0.1:", 0), 0u) << svc->url << svc->Log();

  // A task to fetch with -g, made while the authority is trusted.
  RunResult made = RunWithEnv({"-url", good.url, "-akey", kAkey, "-skey", kSkey, "-i", "app.apk", "-o", "made.apk",
                               "-v", "-nocache"},
                              {{"SSL_CERT_FILE", ca.ca}}, dir.path);
  ASSERT_EQ(made.status, 0) << made.err;
  size_t at = made.err.find("[DEBUG] TaskId is ");
  ASSERT_NE(at, std::string::npos) << made.err;
  const std::string task = made.err.substr(at + 18, made.err.find('\n', at) - at - 18);

  enum Job { kProtect, kFetch };
  struct Case {
    const char* name;
    LocalService* svc;
    Env env;
    Job job;
    int status;
    std::vector<std::string> lines;  // parts of the log messages
  } cases[] = {
      {"no variables: the system store", &good, {}, kProtect, 7, {"[ERROR] error: ", "certificate"}},
      {"no variables, -g", &good, {}, kFetch, 16,
       {"[ERROR] check pack status error", "certificate", "[INFO] Protection task failed: "}},
      {"SSL_CERT_FILE", &good, {{"SSL_CERT_FILE", ca.ca}}, kProtect, 0, {"[INFO] Verifying md5 checksum success\n"}},
      {"SSL_CERT_FILE, -g", &good, {{"SSL_CERT_FILE", ca.ca}}, kFetch, 0, {"[INFO] Verifying md5 checksum success\n"}},
      {"SSL_CERT_DIR", &good, {{"SSL_CERT_DIR", ca.ca_dir}}, kProtect, 0, {"[INFO] Verifying md5 checksum success\n"}},
      {"SSL_CERT_DIR, -g", &good, {{"SSL_CERT_DIR", ca.ca_dir}}, kFetch, 0, {"[INFO] Verifying md5 checksum success\n"}},
      {"another authority", &good, {{"SSL_CERT_FILE", ca.other_ca}}, kProtect, 7, {"[ERROR] error: ", "certificate"}},
      {"another authority, -g", &good, {{"SSL_CERT_FILE", ca.other_ca}}, kFetch, 16, {"certificate"}},
      {"wrong host", &wrong_host, {{"SSL_CERT_FILE", ca.ca}}, kProtect, 7, {"[ERROR] error: ", "127.0.0.1"}},
      {"wrong host, -g", &wrong_host, {{"SSL_CERT_DIR", ca.ca_dir}}, kFetch, 16, {"127.0.0.1"}},
      {"expired", &expired, {{"SSL_CERT_FILE", ca.ca}}, kProtect, 7, {"[ERROR] error: ", "expired"}},
      {"expired, -g", &expired, {{"SSL_CERT_DIR", ca.ca_dir}}, kFetch, 16, {"expired"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-url", c.svc->url, "-akey", kAkey, "-o", "out.apk"};
    if (c.job == kProtect) args.insert(args.end(), {"-skey", kSkey, "-i", "app.apk"});
    else args.insert(args.end(), {"-g", task});
    std::remove((dir / "out.apk").c_str());
    // In this process, so that the retries of a failed exchange are recorded instead of waited for.
    testutil::RecordedClock clock;
    RunResult r = RunHere(args, dir.path, clock.Clock(), c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    // A failed status query is asked again once, 2 s later; a failed upload once, 1 s later.
    const std::vector<int64_t> waits = c.status == 16 ? std::vector<int64_t>{2}
                                       : c.status == 7 ? std::vector<int64_t>{1}
                                                       : std::vector<int64_t>{};
    EXPECT_EQ(clock.slept, waits) << c.name;
    std::string msgs = Joined(Messages(r.err));
    for (auto& l : c.lines) EXPECT_TRUE(Has(msgs, l)) << c.name << ": " << l << "\n" << msgs;
    EXPECT_EQ(Exists(dir / "out.apk"), c.status == 0) << c.name;
    EXPECT_FALSE(Has(r.out + r.err, kSkey)) << c.name;
  }
}

}  // namespace
}  // namespace e2e
