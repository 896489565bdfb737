// The -g job against a file server that tests a download's bounds: a trickle after a cut, a 503
// while its backend restarts, a reply that closes before its first byte. Each run ends, with the
// status, lines and requests that say why. The runs are made in this process, so that the pauses
// between requests are recorded instead of waited for.
#include <gtest/gtest.h>

#include <functional>

#include "rawserver.h"
#include "recordedclock.h"
#include "service.h"

namespace e2e {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 37 + i / 613) & 0xFF);
  return s;
}
const std::string kFile = Pattern(300000);
const std::string kSize = std::to_string(kFile.size());

// A raw reply head: status line, the given header lines, blank line.
std::string Head(const std::string& status, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "ETag: \"v1\"\r\nConnection: close\r\n\r\n";
}
// The whole file's reply, its body cut after `n` bytes.
std::string Whole(size_t n) { return Head("200 OK", "Content-Length: " + kSize + "\r\n") + kFile.substr(0, n); }
// The reply to a request for the rest from `from`, its body cut after `n` bytes.
std::string Rest(size_t from, size_t n) {
  return Head("206 Partial Content", "Content-Range: bytes " + std::to_string(from) + "-" +
                                         std::to_string(kFile.size() - 1) + "/" + kSize +
                                         "\r\nContent-Length: " + std::to_string(kFile.size() - from) + "\r\n") +
         kFile.substr(from, n);
}
const std::string kUnavailable = Head("503 Service Unavailable", "Content-Length: 0\r\n");

TEST(Bounds, EveryDownloadEndsAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<std::string(int n, size_t from)> reply;  // to the nth request, for bytes from `from` on
    int status;
    int requests;
    std::vector<int64_t> slept;
    std::string line;
  } cases[] = {
      {"a trickle after a cut", [](int n, size_t from) { return n == 1 ? Whole(100000) : Rest(from, 1000); }, 20, 5,
       {1, 2, 4}, "[ERROR] download failed, transfer closed with 196000 bytes remaining to read\n"},
      {"503 while the backend restarts",
       [](int n, size_t from) { return n == 1 ? Whole(100000) : n <= 3 ? kUnavailable : Rest(from, kFile.size()); },
       0, 4, {1, 2},
       "[INFO] download cut at 100000 of 300000 bytes (the server answered 503 Service Unavailable), asking for "
       "the rest\n"},
      {"closed before the first byte", [](int n, size_t) { return n == 1 ? "" : Whole(kFile.size()); }, 0, 2, {1},
       "[INFO] download cut at 0 bytes (Empty reply from server), asking for the rest\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    RawServer files([&](int fd) {
      std::string head = ReadUntil(fd, "\r\n\r\n");
      size_t at = head.find("Range: bytes=");
      size_t from = at == std::string::npos ? 0 : std::stoul(head.substr(at + 13));
      WriteAll(fd, c.reply(++n, from));
    });
    Server s;
    const std::string status = Complete("t-1", files.URL(), "/r.apk", Md5Hex(kFile));
    s.svr.Get("/api/v5/apk/status", [&](const httplib::Request&, httplib::Response& res) { Reply(res, status); });
    s.Start();
    TempDir dir;
    testutil::RecordedClock clock;
    RunResult r = RunHere({"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", "out.apk"}, dir.path, clock.Clock());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.line)) << r.err;
    EXPECT_EQ(n, c.requests);
    EXPECT_EQ(clock.slept, c.slept);
    EXPECT_EQ(Exists(dir / "out.apk"), c.status == 0);
    if (c.status == 0) {
      EXPECT_TRUE(ReadFile(dir / "out.apk") == kFile);
    }
  }
}

}  // namespace
}  // namespace e2e
