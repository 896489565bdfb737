// Tests of requests and replies: status lines, bodies sent whole or streamed, replies to a sink
// or into memory with its cap, the User-Agent, time limits and the failures of a transfer.
#include "http/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "http/testserver.h"
#include "utils/utils.h"

namespace http {
namespace {

using testserver::Pattern;
using testserver::RefusingPort;
using testserver::Seen;
using testserver::TestServer;

// A complete reply makes Perform return true whatever its status, so the 404, 503 and 400 cases
// are asserted as successes and told apart only by what the response holds. The redirect case must
// report the code, line and body of the reply it ended on, with nothing left over from the 3xx
// before it.
TEST(Http, StatusLinesFromReplies) {
  TestServer server;
  struct Case {
    std::string path;
    long code;
    std::string status_line, body;
  };
  const Case cases[] = {
      {"/ok", 200, "200 OK", "hello"},
      {"/status/404", 404, "404 Not Found", "body of 404"},
      {"/status/503", 503, "503 Service Unavailable", "body of 503"},
      {"/status/400", 400, "400 Bad Request", "body of 400"},
      {"/redirect", 404, "404 Not Found", "body of 404"},  // the last response counts
  };
  for (const Case& c : cases) {
    Request req;
    req.url = server.Url(c.path);
    Response resp;
    std::string err;
    ASSERT_TRUE(Perform(req, &resp, &err)) << c.path << ": " << err;
    EXPECT_EQ(resp.code, c.code) << c.path;
    EXPECT_EQ(resp.status_line, c.status_line) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

TEST(Http, PostWithDeclaredLength) {
  TestServer server;
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    std::string want_type;  // empty: none sent
  };
  // The empty body must still go out as a POST that declares a length of 0, and the 2 MiB one
  // shows that size brings no chunked coding or Expect header. The last case leaves the type out.
  const Case cases[] = {
      {"{\"a\":\"b\"}\n", {"Content-Type: application/json"}, "application/json"},
      {"", {"Content-Type: application/json"}, "application/json"},
      {Pattern(2 << 20), {"Content-Type: application/octet-stream"}, "application/octet-stream"},
      {"no type given", {}, ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "POST";
    req.url = server.Url("/echo");
    req.headers = c.headers;
    // This is a view into the case's own string, which libcurl reads in place during Perform, so a
    // temporary must not be assigned here.
    req.body = c.body;
    Response resp;
    std::string err;
    ASSERT_TRUE(Perform(req, &resp, &err)) << err;
    EXPECT_EQ(resp.status_line, "201 Created");
    // The echo path answers with the number of body bytes it received, as text: "no type given"
    // comes back as "13".
    EXPECT_EQ(resp.body, std::to_string(c.body.size()));
    Seen seen = server.LastPost();
    EXPECT_TRUE(seen.body == c.body) << "body differs, size " << seen.body.size();
    EXPECT_EQ(seen.content_length, std::to_string(c.body.size()));
    EXPECT_EQ(seen.transfer_encoding, "");
    EXPECT_FALSE(seen.has_expect);
    // HeaderList adds a bare "Content-Type:" when the caller gives none, which makes libcurl drop
    // the form type it would otherwise send.
    EXPECT_EQ(seen.has_content_type, !c.want_type.empty());
    EXPECT_EQ(seen.content_type, c.want_type);
  }
}

TEST(Http, StreamedPostGoesOutChunked) {
  TestServer server;
  // At 5,243,003 bytes the body is no multiple of the 1 MiB upload buffer, so a reader that filled
  // whole buffers only would lose or pad the end.
  const std::string body = Pattern((5 << 20) + 123);
  size_t off = 0, reads = 0;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  req.headers = {"Content-Type: application/octet-stream"};
  // Once `off` reaches the end, `n` is 0, which is how the reader signals the end of the body.
  // That last call is counted in `reads` as well.
  req.reader = [&](char* buf, size_t size, std::string*) {
    size_t n = std::min(size, body.size() - off);
    std::memcpy(buf, body.data() + off, n);
    off += n;
    reads++;
    return n;
  };
  Response resp;
  std::string err;
  ASSERT_TRUE(Perform(req, &resp, &err)) << err;
  EXPECT_EQ(resp.code, 201);
  // A body more than five times the upload buffer cannot pass in one or two calls, so this shows
  // that it was taken in pieces.
  EXPECT_GT(reads, 2u);
  Seen seen = server.LastPost();
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_TRUE(seen.body == body) << "body differs";
  EXPECT_EQ(seen.transfer_encoding, "chunked");
  EXPECT_FALSE(seen.has_content_length);
  EXPECT_FALSE(seen.has_expect);
}

// Every request names the client and its version, redirected ones included.
TEST(Http, UserAgentOnEveryRequest) {
  TestServer server;
  const std::string agent = std::string("kelvane/") + utils::Version;
  Request get;
  get.url = server.Url("/agent");
  Response resp;
  std::string err;
  ASSERT_TRUE(Perform(get, &resp, &err)) << err;
  EXPECT_EQ(resp.body, agent);
  Request post;
  post.method = "POST";
  // The user agent checked below is that of the second request, the one the echo path received
  // after the 307.
  post.url = server.Url("/moved/307");
  post.body = "b";
  ASSERT_TRUE(Perform(post, &resp, &err)) << err;
  EXPECT_EQ(server.LastPost().user_agent, agent);
}

TEST(Http, ReaderAbortFailsTheTransfer) {
  TestServer server;
  int calls = 0;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  // The first call fills the buffer, so the failure comes once the body is under way. The second
  // returns a full count together with a text, which shows that the text alone decides, and
  // Perform must hand it back unchanged.
  req.reader = [&](char* buf, size_t size, std::string* why) -> size_t {
    if (++calls > 1) {
      *why = "disk on fire";
      return size;  // a count with a reason still aborts
    }
    std::memset(buf, 'x', size);
    return size;
  };
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_EQ(err, "disk on fire");
}

TEST(Http, SinkTakesTheWholeBody) {
  TestServer server;
  std::string got;
  size_t pieces = 0;
  Request req;
  req.url = server.Url("/big");
  req.sink = [&](const char* data, size_t size) {
    got.append(data, size);
    pieces++;
    return true;
  };
  Response resp;
  std::string err;
  ASSERT_TRUE(Perform(req, &resp, &err)) << err;
  EXPECT_EQ(resp.code, 200);
  EXPECT_TRUE(resp.body.empty());
  // libcurl passes a body on in pieces of at most 16 KiB, so a sink has to append and cannot
  // expect the whole body in one call.
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(got == server.Big()) << "got " << got.size() << " bytes";
}

TEST(Http, SinkRefusalFailsTheTransfer) {
  TestServer server;
  Request req;
  req.url = server.Url("/big");
  // Refusing the very first piece is enough to end the transfer, and the error is Perform's own
  // text rather than libcurl's.
  req.sink = [](const char*, size_t) { return false; };
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_EQ(err, "the reply body could not be stored");
}

TEST(Http, BodyCutShortFails) {
  TestServer server;
  Request req;
  req.url = server.Url("/short");
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_NE(err.find("transfer closed"), std::string::npos) << err;
  // The head and ten bytes arrived before the connection closed. They stay readable although
  // Perform returned false, and `cut` is what marks them as incomplete.
  EXPECT_EQ(resp.code, 200);
  EXPECT_TRUE(resp.cut);
  EXPECT_EQ(resp.body, "0123456789");
}

TEST(Http, TimeLimitEndsTheTransfer) {
  TestServer server;
  Request req;
  req.url = server.Url("/slow");
  req.timeout_seconds = 1;
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  // Release is called only once Perform has returned, so it is the one-second limit that ends the
  // transfer.
  server.Release();
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

TEST(Http, ConnectionRefused) {
  int port = 0;
  int fd = RefusingPort(&port);
  ASSERT_GE(fd, 0);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Response resp;
  std::string err;
  // The result is kept so that the descriptor can be closed after the attempt and before the
  // checks.
  bool ok = Perform(req, &resp, &err);
  close(fd);
  EXPECT_FALSE(ok);
  // The shortened word matches both "Connect" and "connect", so the check does not hang on the
  // case of libcurl's wording.
  EXPECT_NE(err.find("onnect"), std::string::npos) << err;
  EXPECT_EQ(resp.code, 0);
}

TEST(Http, RejectedRequests) {
  TestServer server;
  struct Case {
    std::string method, url;
  };
  const Case cases[] = {
      {"PUT", server.Url("/ok")},
      {"GET", "file:///etc/passwd"},
      {"GET", "ftp://127.0.0.1/x"},
      {"GET", "http://"},
      {"GET", server.Url("/redirect-file")},  // redirects stay on http and https
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = c.url;
    Response resp;
    std::string err;
    EXPECT_FALSE(Perform(req, &resp, &err)) << c.url;
    EXPECT_FALSE(err.empty()) << c.url;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_TRUE(resp.body.empty()) << c.url;
  }
}

// A reply read into memory is capped; one streamed to a sink is not.
TEST(Http, RepliesInMemoryAreCapped) {
  TestServer server;
  Request req;
  // The cap is inclusive: 16,777,216 bytes pass, and one byte more fails.
  req.url = server.Url("/sized/" + std::to_string(kMaxReplyBytes));
  Response resp;
  std::string err;
  ASSERT_TRUE(Perform(req, &resp, &err)) << err;
  EXPECT_EQ(resp.body.size(), kMaxReplyBytes);

  req.url = server.Url("/sized/" + std::to_string(kMaxReplyBytes + 1));
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_EQ(err, "the reply is larger than 16 MiB");
  // The reply had begun, but it was Perform's own cap that ended it, not a broken connection, so
  // it does not count as cut.
  EXPECT_FALSE(resp.cut);

  size_t got = 0;
  // The request still asks for the oversized reply; setting a sink is the only change, and it
  // lifts the cap.
  req.sink = [&](const char*, size_t size) {
    got += size;
    return true;
  };
  ASSERT_TRUE(Perform(req, &resp, &err)) << err;
  EXPECT_EQ(got, kMaxReplyBytes + 1);
}

}  // namespace
}  // namespace http
