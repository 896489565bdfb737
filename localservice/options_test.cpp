// Tests of the command line: options parsed, sizes, listening addresses, account secrets hidden in
// the arguments, and malformed command lines refused.
#include "options.h"

#include <gtest/gtest.h>

namespace ls {
namespace {

TEST(Options, Parsed) {
  Options o;
  std::string err;
  ASSERT_TRUE(ParseOptions({"--listen", "0.0.0.0:8080", "--account", "a:b", "--account=c:d:e", "--daily-quota=3",
                            "--task-seconds", "7", "--key-polls", "2", "--mirror", "--as-default-service",
                            "--data-dir", "/tmp/x", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--max-age", "3600",
                            "--max-upload", "512M", "--public-url", "https://build-host.example:8443",
                            "--max-data", "20G", "--trust-proxy", "127.0.0.1", "--trust-proxy=::1"},
                           &o, &err))
      << err;
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.accounts, (Accounts{{"a", "b"}, {"c", "d:e"}}));
  EXPECT_EQ(o.daily_quota, 3);
  EXPECT_EQ(o.task_seconds, 7);
  EXPECT_EQ(o.key_polls, 2);
  EXPECT_TRUE(o.mirror);
  EXPECT_TRUE(o.as_default_service);
  EXPECT_EQ(o.data_dir, "/tmp/x");
  EXPECT_EQ(o.tls_cert, "c.pem");
  EXPECT_EQ(o.max_age, 3600);
  EXPECT_EQ(o.max_upload, 512u << 20);
  EXPECT_EQ(o.public_url, "https://build-host.example:8443");
  EXPECT_EQ(o.max_data, 20ull << 30);
  EXPECT_EQ(o.trusted_fronts, (std::vector<std::string>{"127.0.0.1", "::1"}));

  Options d;
  ASSERT_TRUE(ParseOptions({}, &d, &err));
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.daily_quota, 0);
  EXPECT_TRUE(d.data_dir.empty());
  EXPECT_EQ(d.max_age, 0);
  EXPECT_EQ(d.max_upload, 8ull << 30);
  EXPECT_TRUE(d.public_url.empty());
  EXPECT_EQ(d.max_data, 0u);
  EXPECT_TRUE(d.trusted_fronts.empty());
}

TEST(Options, Sizes) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  // 16777215T is (2^24 - 1) * 2^40, the largest whole T count that fits 64 bits; one more is 2^64
  // and must be refused, not wrapped to 0. Suffixes are upper case and need digits before them.
  const Case cases[] = {{"0", true, 0},           {"1048576", true, 1 << 20}, {"64K", true, 64 << 10},
                        {"3G", true, 3ull << 30}, {"2T", true, 2ull << 40},   {"16777215T", true, 16777215ull << 40},
                        {"16777216T", false, 0},  {"1.5G", false, 0},         {"G", false, 0},
                        {"10k", false, 0},        {"-1", false, 0},           {"", false, 0}};
  for (const Case& c : cases) {
    // Starts at 7, so the row "0" passes only if ParseSize really writes its result.
    uint64_t v = 7;
    EXPECT_EQ(ParseSize(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.bytes) << c.text;
    }
  }
}

TEST(Options, AccountSecretsHiddenInTheArguments) {
  // The last "--account" has no value and argv ends there without a null pointer, so reading a
  // following entry would leave the vector.
  std::string a[] = {"prog", "--account", "ak:secret", "--account=b:s2:s3", "--data-dir", "x:y", "--account"};
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  HideAccountSecrets(int(argv.size()), argv.data());
  // The mask keeps the length, as it is written in place: six bytes for "secret", five for "s2:s3"
  // with its inner colon.
  EXPECT_STREQ(argv[2], "ak:xxxxxx");
  EXPECT_STREQ(argv[3], "--account=b:xxxxx");
  EXPECT_STREQ(argv[5], "x:y");  // not an account
  EXPECT_STREQ(argv[6], "--account");
}

TEST(Options, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // An IPv6 host needs brackets, since "::1:8080" does not show where the port starts. Ports 0 and
  // 65535 are the accepted ends of the range.
  const Case cases[] = {{"127.0.0.1:0", true, "127.0.0.1", 0},  {"localhost:65535", true, "localhost", 65535},
                        {"[::1]:8080", true, "::1", 8080},      {"::1:8080", false, "", 0},
                        {"127.0.0.1", false, "", 0},            {":80", false, "", 0},
                        {"127.0.0.1:65536", false, "", 0},      {"127.0.0.1:-1", false, "", 0},
                        {"127.0.0.1:8x", false, "", 0},         {"[::1]8080", false, "", 0}};
  for (const Case& c : cases) {
    std::string host;
    int port = -1;
    EXPECT_EQ(ParseListen(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(Options, MalformedCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--nope"},
      {"--listen"},
      {"--daily-quota", "x"},
      {"--daily-quota", "-2"},
      {"--task-seconds", "1.5"},
      {"--mirror=yes"},
      {"--account", "no-colon"},
      {"--tls-key", "k.pem"},
      {"--data-dir="},
      {"--account", "ak:"},
      {"--max-age", "soon"},
      {"--max-upload", "lots"},
      {"--max-data", "1X"},
      {"--trust-proxy", "front.example"},
      {"--trust-proxy="},
      {"--public-url", "build-host:8080"},
      {"--public-url", "http://"},
      {"--public-url", "http://build-host/files"},
  };
  for (const auto& args : bad) {
    Options o;
    std::string err;
    EXPECT_FALSE(ParseOptions(args, &o, &err)) << args[0];
    EXPECT_FALSE(err.empty());
  }
  // A stray value is not echoed, as it may be a secret.
  Options o;
  std::string err;
  EXPECT_FALSE(ParseOptions({"--mirror", "ak:topsecret"}, &o, &err));
  EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
}

}  // namespace
}  // namespace ls
