// Tests of the built program as it runs under an operator: log levels for the journal, the client
// a trusted front names, the open-files limit.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programtest.h"
#include "testutil.h"
#include "textmatch.h"

namespace ls {
namespace {

using namespace programtest;

TEST(Program, UnderTheJournalEveryLineHasItsLevelAndAFrontForwardsTheClient) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey, "--trust-proxy", "127.0.0.1"}, dir / "err.log", dir.path,
               {"JOURNAL_STREAM=8:12345"});
  const int port = PortOf(prog.FirstLine());
  const std::string reply = Exchange(port,
                                     "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n\r\n"
                                     "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Statuses(reply), (std::vector<int>{200, 404})) << reply;
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  const std::string log = ReadFile(dir / "err.log");
  EXPECT_TRUE(textmatch::Contains(log, R"(^<6>kelvane-localservice: listening on )")) << log;
  EXPECT_TRUE(textmatch::Contains(log, R"(\n<6>[0-9.]+ GET /healthz 200 .* client 203\.0\.113\.7\n)")) << log;
  EXPECT_TRUE(textmatch::Contains(log, R"(\n<6>[0-9.]+ GET /nowhere 404 .* client 127\.0\.0\.1\n)")) << log;
  EXPECT_TRUE(textmatch::Contains(log, R"(\n<6>kelvane-localservice: stopped\n$)")) << log;
  EXPECT_FALSE(textmatch::Contains(log, R"((^|\n)[^<\n])")) << log;  // every line has its level
}

TEST(Program, TheOpenFilesLimitIsRaisedToTheHardLimit) {
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 512) GTEST_SKIP() << "the hard limit is too low to tell";
  struct rlimit low = was;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by the program
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_FALSE(prog.FirstLine().empty());
  const std::string limits = ReadFile("/proc/" + std::to_string(prog.pid) + "/limits");
  const std::string hard = was.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(was.rlim_max);
  EXPECT_TRUE(textmatch::Contains(limits, "Max open files +" + hard + " +" + hard + " ")) << limits;
}

}  // namespace
}  // namespace ls
