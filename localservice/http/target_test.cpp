// The request target, the Range header and the forwarded client address, taken apart as sent.
#include "http/target.h"

#include <gtest/gtest.h>

#include "http/forwarded.h"
#include "http/ranges.h"

namespace ls {
namespace {

TEST(Target, OnlyTheQueryIsDecoded) {
  const Target t = SplitTarget("/files/a%2e%2e/b?task_id=%41b+c&akey=x%zz&flag&&=v?w");
  EXPECT_EQ(t.path, "/files/a%2e%2e/b");
  const auto params = DecodeQuery(t.query);
  const std::multimap<std::string, std::string> want = {{"task_id", "Ab c"}, {"akey", "x%zz"}, {"flag", ""}, {"", "v?w"}};
  EXPECT_EQ(params, want);
  EXPECT_EQ(SplitTarget("/healthz").query, "");
  EXPECT_EQ(PercentDecode("%4", false), "%4");
  EXPECT_EQ(PercentDecode("a+b%2B", false), "a+b+");
}

TEST(Target, RangesAsSentOrNone) {
  const struct {
    const char* value;
    std::vector<ByteRange> want;
  } cases[] = {
      {"bytes=0-99", {{0, 99}}},
      {"bytes=1000-", {{1000, -1}}},
      {"bytes=-500", {{-1, 500}}},
      {"bytes=0-1, 5-6", {{0, 1}, {5, 6}}},
      {"bytes=5-1", {}},
      {"bytes=-", {}},
      {"bytes=a-b", {}},
      {"items=0-1", {}},
      {"", {}},
      {"bytes=+1-2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRanges(c.value), c.want) << c.value;
}

TEST(Target, TheForwardedClientOnlyFromATrustedFront) {
  const std::vector<std::string> fronts = {"127.0.0.1", "::1"};
  EXPECT_EQ(ClientAddress("127.0.0.1", "203.0.113.7", fronts), "203.0.113.7");
  EXPECT_EQ(ClientAddress("::1", "198.51.100.1, 203.0.113.7 ", fronts), "203.0.113.7");  // the front's own entry
  EXPECT_EQ(ClientAddress("192.0.2.9", "203.0.113.7", fronts), "192.0.2.9");              // not a front
  EXPECT_EQ(ClientAddress("127.0.0.1", "", fronts), "127.0.0.1");
  EXPECT_EQ(ClientAddress("127.0.0.1", "evil\"name", fronts), "127.0.0.1");                // not an address
}

}  // namespace
}  // namespace ls
