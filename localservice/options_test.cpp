#include "options.h"

#include <gtest/gtest.h>

namespace ls {
namespace {

TEST(Options, Parsed) {
  Options o;
  std::string err;
  ASSERT_TRUE(ParseOptions({"--listen", "0.0.0.0:8080", "--account", "a:b", "--account=c:d:e", "--daily-quota=3",
                            "--task-seconds", "7", "--key-polls", "2", "--mirror", "--as-default-service",
                            "--data-dir", "/tmp/x", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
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

  Options d;
  ASSERT_TRUE(ParseOptions({}, &d, &err));
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.daily_quota, 0);
  EXPECT_TRUE(d.data_dir.empty());
}

TEST(Options, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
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
