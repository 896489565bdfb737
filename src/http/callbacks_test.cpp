// Tests of when the transfer's callbacks count a reply as whole: its last head ended, and its
// body came to its declared length (libcurl 7.88 reports success for a head cut before its end).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/transfer.h"

namespace http::transfer {
namespace {

// Feeds `lines` to the header callback and `body` to the write callback; what Broken() says.
std::string After(const std::vector<std::string>& lines, const std::string& body = "") {
  Request req;
  Response resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  for (std::string line : lines) EXPECT_EQ(OnHeader(line.data(), 1, line.size(), &t), line.size()) << line;
  std::string b = body;
  if (!b.empty()) {
    EXPECT_EQ(OnWrite(b.data(), 1, b.size(), &t), b.size());
  }
  return Broken(t);
}

TEST(WholeReply, HeadEndedAndBodyOfItsLength) {
  const std::string status = "HTTP/1.1 200 OK\r\n", length = "Content-Length: 5\r\n", end = "\r\n";
  const std::string cut_head = "the connection closed before the reply's head was complete";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string body, want;
  } cases[] = {
      {"nothing", {}, "", cut_head},
      {"status line only", {status}, "", cut_head},
      {"cut after a header line", {status, length}, "", cut_head},
      {"interim reply, then a cut head", {"HTTP/1.1 100 Continue\r\n", end, status, length}, "", cut_head},
      {"redirect's head ended, the next cut",
       {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", end, status}, "", cut_head},
      {"whole", {status, length, end}, "hello", ""},
      {"body short of its length", {status, length, end}, "hel", "the reply's body ended after 3 of its 5 bytes"},
      {"no length: to the close", {status, end}, "any length", ""},
      {"chunked: libcurl checks the last chunk", {status, "Transfer-Encoding: chunked\r\n", end}, "hel", ""},
      {"204 carries no body", {"HTTP/1.1 204 No Content\r\n", length, end}, "", ""},
      {"HTTP/2 head", {"HTTP/2 200 \r\n", length, end}, "hello", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(After(c.lines, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace http::transfer
