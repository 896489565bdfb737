/*
 * Exercises Perform, EncodeURL, StatusLine and ReasonPhrase, the transport tests against real
 * servers on loopback. Most of them start a TestServer, send one Request to a route that behaves
 * in a chosen way, then check the return value, the Response, the error text and what the server
 * recorded. Server handlers run on other threads, so what they share with a test is read under the
 * server's mutex or after its thread has been joined. Tests of TLS make their own certificates in
 * a temporary directory and set the certificate variables just while Perform runs. The last tests
 * check the status text functions without a network.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "testca.h"
#include "utils/utils.h"

namespace http {
namespace {

// Makes repeatable test bytes in which lost, repeated or swapped blocks show. The term i * 7 alone
// would repeat every 256 bytes; i / 251 moves it on by one every 251 bytes, so byte 0 is 0 but
// byte 256 is (1792 + 1) & 0xFF = 1. Bytes 65536 apart differ by 5 or 6, so a 64 KiB block out of
// place is noticed too.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

/// What the server saw of the last POST.
struct Seen {
  std::string body, content_length, transfer_encoding, content_type, user_agent;
  // The flags tell a missing header from an empty one, since httplib returns an empty string for
  // both.
  bool has_expect = false, has_content_type = false, has_content_length = false;
};

/// An httplib server on 127.0.0.1 with the routes the tests use, stopped on destruction.
class TestServer {
 public:
  // Routes are registered before the server thread starts, so no request can meet a half-filled
  // table.
  TestServer() {
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    // Answers with the status named in the path: /status/503 gives a 503 with the text "body of
    // 503". /redirect also lands here.
    srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    // The Location is relative, so the client has to resolve it against the address it asked.
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/404");
    });
    srv_.Get("/redirect-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    srv_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    // Promises 100000 bytes, sends 10, then drops the connection.
    srv_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    // The path sets the length of the body, which lets a test ask for sizes just at and just over
    // a limit.
    srv_.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The wait gives up mu_ while it sleeps; Release needs the same mutex to set the flag.
      std::unique_lock<std::mutex> lock(mu_);
      // The bound only keeps a broken test from hanging; the test releases the handler.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // Sends a POST on to /echo, keeping its method and body.
    srv_.Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The redirect status comes from the path, so /moved/307 answers 307 with the Location
      // "/echo".
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    });
    srv_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // Runs on a server thread while the test may be reading the same fields through LastPost or
      // EchoCounts.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.body = req.body;
      seen_.has_expect = req.has_header("Expect");
      seen_.has_content_type = req.has_header("Content-Type");
      seen_.content_type = req.get_header_value("Content-Type");
      seen_.has_content_length = req.has_header("Content-Length");
      seen_.content_length = req.get_header_value("Content-Length");
      seen_.transfer_encoding = req.get_header_value("Transfer-Encoding");
      seen_.user_agent = req.get_header_value("User-Agent");
      ++posts_;
      res.status = 201;
      // The reply is the number of body bytes received, a second check on the length from the
      // client's side.
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // Where a POST sent on as a GET would land.
    srv_.Get("/echo", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted so that a test can show that no POST was turned into a GET on its way.
      ++gets_;
      res.status = 404;
    });
    srv_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    // Binding here, before the thread starts, makes port_ final by the time Url is called.
    // Listening blocks until stop, which is why it gets its own thread.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A constructor cannot use the ASSERT macros, because they return a value-less return from a
    // function; ADD_FAILURE records the failure and lets the test go on.
    if (!testca::WaitUntilRunning(srv_)) ADD_FAILURE() << "the test server did not start";
  }
  // The order matters: a handler still waiting in /slow would hold up the server's shutdown, and
  // with it join, for as much as 30 seconds, so it is released first. The thread must be joined
  // before its member is destroyed, or std::terminate is called.
  ~TestServer() {
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, which the test can examine while the server goes on
  // working.
  Seen LastPost() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  /// How many POST and GET requests reached /echo.
  std::pair<int, int> EchoCounts() {
    // Both numbers are taken under one lock, POST first and GET second. They run over the whole
    // life of the server, so a test that sends several requests compares the values before and
    // after each.
    std::lock_guard<std::mutex> lock(mu_);
    return {posts_, gets_};
  }
  // The flag stays set, so a request for /slow that comes after this call is answered at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  const std::string& big() const { return big_; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Guards released_, seen_, posts_ and gets_. The routes, port_ and big_ are settled before
  // requests come in and are read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Seen seen_;
  int posts_ = 0, gets_ = 0;
  // 3 MiB, built before the constructor's body starts the server thread and not changed
  // afterwards.
  std::string big_ = Pattern(3 << 20);
};

// A socket bound on loopback that does not listen: connecting to its port is refused at once, and
// no other program can take the port while it stays open. Gives the descriptor, or -1.
int RefusingPort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
  // below then reads back which port it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Reached when socket, bind or getsockname failed; there is a descriptor to close only in the
    // last two cases. *port is left as it was.
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to keep it open until its connection attempt is over.
  return fd;
}

// Checks that the code, the status line and the body all come from the same, final reply.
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
    // A 404 or 503 is still a complete reply, so Perform returns true; judging the status is left
    // to the caller.
    ASSERT_TRUE(Perform(req, &resp, &err)) << c.path << ": " << err;
    EXPECT_EQ(resp.code, c.code) << c.path;
    EXPECT_EQ(resp.status_line, c.status_line) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

// A body handed over whole must arrive with its exact Content-Length, not chunked, and with just
// the headers the request named.
TEST(Http, PostWithDeclaredLength) {
  TestServer server;
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    std::string want_type;  // empty: none sent
  };
  // The empty body must still declare a length of 0. The 2 MiB one is large enough for libcurl to
  // want an "Expect: 100-continue" on its own. The last case gives no type, where libcurl would
  // otherwise add its form type to a POST.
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
    // Request::body is only a view, so the string in the table has to outlive the call to Perform.
    req.body = c.body;
    Response resp;
    std::string err;
    ASSERT_TRUE(Perform(req, &resp, &err)) << err;
    EXPECT_EQ(resp.status_line, "201 Created");
    EXPECT_EQ(resp.body, std::to_string(c.body.size()));
    Seen seen = server.LastPost();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(seen.body == c.body) << "body differs, size " << seen.body.size();
    EXPECT_EQ(seen.content_length, std::to_string(c.body.size()));
    EXPECT_EQ(seen.transfer_encoding, "");
    EXPECT_FALSE(seen.has_expect);
    EXPECT_EQ(seen.has_content_type, !c.want_type.empty());
    EXPECT_EQ(seen.content_type, c.want_type);
  }
}

// A body from a reader has no declared length, so it must go out chunked and still arrive byte for
// byte.
TEST(Http, StreamedPostGoesOutChunked) {
  TestServer server;
  // The extra 123 bytes make the last read a partial one, as the size is no multiple of a usual
  // buffer.
  const std::string body = Pattern((5 << 20) + 123);
  size_t off = 0, reads = 0;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  req.headers = {"Content-Type: application/octet-stream"};
  req.reader = [&](char* buf, size_t size, std::string*) {
    // Once off reaches the end, this gives 0, which is how a reader says that the body is
    // complete.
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
  // One read for the whole body and one returning 0 would make two; more than two shows that it
  // was taken in pieces.
  EXPECT_GT(reads, 2u);
  Seen seen = server.LastPost();
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_TRUE(seen.body == body) << "body differs";
  EXPECT_EQ(seen.transfer_encoding, "chunked");
  EXPECT_FALSE(seen.has_content_length);
  EXPECT_FALSE(seen.has_expect);
}

// Every redirect that keeps the method sends the body again whole, a streamed one rewound to
// its start; a 303, which would send the POST on as a GET, stops the request and names itself.
TEST(Http, PostRedirectsKeepTheMethodAndBody) {
  TestServer server;
  const std::string body = Pattern((3 << 20) + 5);
  for (bool streamed : {false, true}) {
    for (int code : {301, 302, 303, 307, 308}) {
      std::string label = std::to_string(code) + (streamed ? ", streamed" : ", declared length");
      // Declared inside the loop, so each case starts reading at 0 with an empty list of seeks.
      size_t off = 0;
      std::vector<int64_t> seeks;
      Request req;
      req.method = "POST";
      req.url = server.Url("/moved/" + std::to_string(code));
      if (streamed) {
        req.reader = [&](char* buf, size_t size, std::string*) {
          size_t n = std::min(size, body.size() - off);
          std::memcpy(buf, body.data() + off, n);
          off += n;
          return n;
        };
        // Without moving off back, the second sending would start at the end of the body and post
        // nothing. The offsets are recorded so that the test can check them.
        req.seeker = [&](int64_t offset) {
          seeks.push_back(offset);
          off = size_t(offset);
          return true;
        };
      } else {
        req.body = body;
      }
      // The server is shared by all ten cases, so only the change in its counts says what this one
      // did.
      auto [posts, gets] = server.EchoCounts();
      Response resp;
      std::string err;
      bool ok = Perform(req, &resp, &err);
      auto [posts_after, gets_after] = server.EchoCounts();
      EXPECT_EQ(gets_after, gets) << label;
      if (code == 303) {
        EXPECT_FALSE(ok) << label;
        EXPECT_EQ(err, "redirect 303 See Other to " + server.Url("/echo") +
                           " refused: it would send the POST on as a GET without its body") << label;
        EXPECT_TRUE(resp.redirect_failed) << label;
        // The 303 did arrive, but a redirect that was not followed does not count as an answer.
        EXPECT_EQ(resp.code, 0) << label;
        EXPECT_EQ(posts_after, posts) << label;
        continue;
      }
      ASSERT_TRUE(ok) << label << ": " << err;
      EXPECT_EQ(resp.code, 201) << label;
      // /moved does not count its requests, so exactly one more POST means that /echo was reached
      // once.
      EXPECT_EQ(posts_after, posts + 1) << label;
      Seen seen = server.LastPost();
      EXPECT_EQ(seen.body.size(), body.size()) << label;
      EXPECT_TRUE(seen.body == body) << label << ": body differs";
      if (streamed) {
        // Exactly one seek, to offset 0; a second one or another offset would make the lists
        // differ.
        EXPECT_EQ(seeks, std::vector<int64_t>{0}) << label;
        EXPECT_EQ(seen.transfer_encoding, "chunked") << label;
      } else {
        EXPECT_EQ(seen.content_length, std::to_string(body.size())) << label;
      }
    }
  }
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
  // LastPost records what reached /echo, so the agent checked below is that of the request sent
  // after the redirect.
  post.url = server.Url("/moved/307");
  post.body = "b";
  ASSERT_TRUE(Perform(post, &resp, &err)) << err;
  EXPECT_EQ(server.LastPost().user_agent, agent);
}

// Download addresses from replies: bytes a URL may not hold are escaped, escapes already there,
// the authority and everything a URL may hold are kept.
TEST(Http, EncodeURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/files/my app.apk", "http://h/files/my%20app.apk"},
      {"http://h/files/my%20app.apk", "http://h/files/my%20app.apk"},
      {"http://h/files/a%2Fb%zz%4", "http://h/files/a%2Fb%25zz%254"},
      {"https://u:p@h:8443/a/b.apk?x=1&y=a b#frag ment", "https://u:p@h:8443/a/b.apk?x=1&y=a%20b#frag%20ment"},
      {"http://h/\"<>\\^`{|}\t\x7f", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%09%7F"},
      {"http://h/d\xc3\xa9j\xc3\xa0.apk", "http://h/d%C3%A9j%C3%A0.apk"},
      {"http://h/~a-b_c.d!$&'()*+,;=:@/?", "http://h/~a-b_c.d!$&'()*+,;=:@/?"},
      {"http://h", "http://h"},
      {"http://h?q=a b", "http://h?q=a%20b"},
      {"no scheme here", "no scheme here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeURL(in), want) << in;
}

// The seeker is there but refuses, so the body, already read, cannot be sent a second time and the
// 307 cannot be followed.
TEST(Http, StreamedPostThatCannotRewindFailsOnARedirect) {
  TestServer server;
  Request req;
  req.method = "POST";
  req.url = server.Url("/moved/307");
  bool sent = false;
  // Hands over a single byte and then reports the end, which is enough to make a rewind necessary.
  req.reader = [&](char* buf, size_t, std::string*) -> size_t {
    if (sent) return 0;
    sent = true;
    buf[0] = 'x';
    return 1;
  };
  req.seeker = [](int64_t) { return false; };
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  // The text quotes the Location as the server gave it, a relative "/echo".
  EXPECT_EQ(err, "the request body could not be sent again for the redirect to /echo");
  EXPECT_EQ(resp.code, 0);
}

// The first call succeeds and the second gives a reason, so the failure comes after part of the
// body has been handed over. The reader's own text must reach err unchanged.
TEST(Http, ReaderAbortFailsTheTransfer) {
  TestServer server;
  int calls = 0;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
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

// The pieces, put together in the order they came, must equal the server's body, and none of it
// may also be kept in Response::body.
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
  // Shows that the 3 MiB were passed on as they arrived and not collected first.
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(got == server.big()) << "got " << got.size() << " bytes";
}

TEST(Http, SinkRefusalFailsTheTransfer) {
  TestServer server;
  Request req;
  req.url = server.Url("/big");
  req.sink = [](const char*, size_t) { return false; };
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  // A sink answers only true or false and cannot give a reason, so Perform supplies this text.
  EXPECT_EQ(err, "the reply body could not be stored");
}

// The head arrived whole and promised 100000 bytes, so the code stays 200 although Perform fails;
// cut and the ten bytes in body tell the caller how far the reply got.
TEST(Http, BodyCutShortFails) {
  TestServer server;
  Request req;
  req.url = server.Url("/short");
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  // Only a part is matched, as the rest of the message is libcurl's own wording.
  EXPECT_NE(err.find("transfer closed"), std::string::npos) << err;
  EXPECT_EQ(resp.code, 200);
  EXPECT_TRUE(resp.cut);
  EXPECT_EQ(resp.body, "0123456789");
}

TEST(Http, TimeLimitEndsTheTransfer) {
  TestServer server;
  Request req;
  req.url = server.Url("/slow");
  // One second is far below the 30 that the handler may wait, so it is this limit that ends the
  // transfer.
  req.timeout_seconds = 1;
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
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
  bool ok = Perform(req, &resp, &err);
  // Closed only after Perform, so that no other program could take the port and answer in the
  // meantime.
  close(fd);
  EXPECT_FALSE(ok);
  // Leaves out the first letter to match both "Connect" and "connect".
  EXPECT_NE(err.find("onnect"), std::string::npos) << err;
  EXPECT_EQ(resp.code, 0);
}

TEST(Http, RejectedRequests) {
  TestServer server;
  struct Case {
    std::string method, url;
  };
  // Covers a method other than GET and POST, two schemes other than http and https, an address
  // without a host, and a redirect to a refused scheme. Each must give a reason on a single line
  // and leave no body.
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

// Sets or clears an environment variable for the life of the object, then restores it.
struct EnvVar {
  std::string name;
  // Empty when the variable was not set, which is different from being set to an empty string; the
  // destructor needs this to choose between setting and clearing.
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    // Copied into a string before the change below, since the pointer from getenv may not survive
    // it. The lookup uses name because n has been moved from.
    if (const char* v = std::getenv(name.c_str())) old = v;
    // An empty value clears the variable, so a table entry of "" runs without it even if the shell
    // that started the test had set it.
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// A certificate is trusted for its authority, its host name and its dates together, and the
// authority comes from SSL_CERT_FILE or SSL_CERT_DIR when set (in place of the system's store).
TEST(Http, CertificatesAndTheStoreFromTheEnvironment) {
  // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/http_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  testca::TestCA ca;
  std::string make_err;
  ASSERT_TRUE(testca::Make(dir, &ca, &make_err)) << make_err;

  struct Case {
    const char* name;
    std::string cert, key, file, cadir;
    std::string error;  // a part of the error text when refused; empty when trusted
  };
  // The first case fails because the system's store does not know the test's authority. When both
  // variables are set, a match in either is enough: the file names another authority, the
  // directory the right one, and the connection is accepted. The last two trust the right
  // authority and fail on the host name and the dates alone.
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
      // The block ends right after Perform, so the variables are restored before any check can
      // leave the test.
      EnvVar file("SSL_CERT_FILE", c.file), cadir("SSL_CERT_DIR", c.cadir);
      ok = Perform(req, &resp, &err);
    }
    // Stopping and joining come before the ASSERT below, which returns from the test on failure; a
    // thread still joinable at that point would end the whole program.
    srv.stop();
    thread.join();
    ASSERT_TRUE(started) << c.name;

    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << err;
      EXPECT_EQ(resp.body, "secure") << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
      // The handshake failed before any HTTP was exchanged, so there is no status to report.
      EXPECT_EQ(resp.code, 0) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// Redirects that would leave https, leave the web or never end are refused with their reason,
// and no reply counts as the answer.
TEST(Http, RefusedRedirects) {
  char tmpl[] = "/tmp/http_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  testca::TestCA ca;
  std::string make_err;
  ASSERT_TRUE(testca::Make(dir, &ca, &make_err)) << make_err;
  TestServer plain;
  httplib::SSLServer srv(ca.cert.c_str(), ca.key.c_str());
  ASSERT_TRUE(srv.is_valid());
  // Written by a server thread and read only after that thread has been joined, so it needs no
  // lock.
  int https_hits = 0;
  srv.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    ++https_hits;
    res.set_redirect(plain.Url("/ok"), 302);
  });
  srv.Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 307); });
  srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  srv.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  int closed_port = 0;
  // Kept open until the end of the test, so that the target of /to-closed goes on refusing
  // connections.
  int gone = RefusingPort(&closed_port);
  ASSERT_GE(gone, 0);
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port) + "/ok";
  srv.Get("/to-closed", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(closed, 302); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { srv.listen_after_bind(); });
  bool started = testca::WaitUntilRunning(srv);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string url;
    bool ok;
    std::string error;
    bool whole = true;  // false: `error` starts the text, libcurl's own words follow
  };
  // The first case stays on https and succeeds, which shows that the refusals after it are due to
  // their targets and not to redirects as such.
  const Case cases[] = {
      {base + "/to-https", true, ""},
      // The 3xx is no answer when its target cannot be reached: the target is the cause.
      {base + "/to-closed", false, "redirect to " + closed + " failed: Failed to connect to 127.0.0.1 port ", false},
      {base + "/to-http", false, "redirect to " + plain.Url("/ok") + " refused: a request made over https follows only https addresses"},
      {base + "/loop", false, "too many redirects (more than 10; a redirect loop?), the last to /loop"},
      {plain.Url("/redirect-file"), false, "redirect to file:///etc/passwd refused: only http and https addresses are followed"},
  };
  // Results are collected first and checked once the server has stopped, so a failed check cannot
  // leave its thread running.
  std::vector<std::string> errors;
  std::vector<Response> resps;
  std::vector<bool> oks;
  {
    EnvVar file("SSL_CERT_FILE", ca.ca);
    for (const Case& c : cases) {
      Request req;
      req.url = c.url;
      Response resp;
      std::string err;
      oks.push_back(Perform(req, &resp, &err));
      errors.push_back(err);
      resps.push_back(resp);
    }
  }
  srv.stop();
  thread.join();
  ASSERT_TRUE(started);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(oks[i], cases[i].ok) << cases[i].url << ": " << errors[i];
    // When whole is false, just as many characters as the expected text has are compared, which
    // leaves out libcurl's words after it.
    EXPECT_EQ(cases[i].whole ? errors[i] : errors[i].substr(0, cases[i].error.size()), cases[i].error) << cases[i].url;
    if (!cases[i].ok) {
      EXPECT_EQ(resps[i].code, 0) << cases[i].url;
      // The connection did not break in the middle of an answer, so cut stays false and
      // redirect_failed alone names the kind of failure.
      EXPECT_FALSE(resps[i].cut) << cases[i].url;
      EXPECT_TRUE(resps[i].redirect_failed) << cases[i].url;
    }
  }
  // One hit shows that the https request did reach the server, so the refusal came from the
  // redirect, and that it was not tried again.
  EXPECT_EQ(https_hits, 1);
  close(gone);
  std::filesystem::remove_all(dir);
}

// A reply read into memory is capped; one streamed to a sink is not.
TEST(Http, RepliesInMemoryAreCapped) {
  TestServer server;
  Request req;
  // Exactly 16 MiB, 16777216 bytes, is still accepted; the next request asks for one byte more and
  // is refused.
  req.url = server.Url("/sized/" + std::to_string(kMaxReplyBytes));
  Response resp;
  std::string err;
  ASSERT_TRUE(Perform(req, &resp, &err)) << err;
  EXPECT_EQ(resp.body.size(), kMaxReplyBytes);

  req.url = server.Url("/sized/" + std::to_string(kMaxReplyBytes + 1));
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_EQ(err, "the reply is larger than 16 MiB");
  // The transfer was stopped by the cap and not by a broken connection, so the reply does not
  // count as cut.
  EXPECT_FALSE(resp.cut);

  size_t got = 0;
  // The same request of 16777217 bytes now passes, since with a sink nothing is gathered in
  // memory.
  req.sink = [&](const char*, size_t size) {
    got += size;
    return true;
  };
  ASSERT_TRUE(Perform(req, &resp, &err)) << err;
  EXPECT_EQ(got, kMaxReplyBytes + 1);
}

// libcurl refuses time limits above about 24 days: longer ones are cut to the longest it takes.
TEST(Http, HugeTimeLimitsStillApply) {
  TestServer server;
  // In milliseconds the longest limit is 2147483000, just under 2^31 - 1 = 2147483647, while one
  // second more would exceed it. The largest long also checks that the limit is cut before any
  // arithmetic could overflow.
  for (long limit : {kMaxTimeoutSeconds, kMaxTimeoutSeconds + 1, std::numeric_limits<long>::max()}) {
    Request req;
    req.url = server.Url("/ok");
    req.timeout_seconds = limit;
    Response resp;
    std::string err;
    EXPECT_TRUE(Perform(req, &resp, &err)) << limit << ": " << err;
  }
}

TEST(Http, StatusLineText) {
  struct Case {
    long code;
    std::string first_line, want;
  };
  // The text after the code is used when there is any, with spaces and line end trimmed: "299 Odd
  // " gives "299 Odd". With no words, 200 gets the standard "OK", but 299 has no standard phrase
  // and stands alone, without a trailing space.
  const Case cases[] = {
      {404, "HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {200, "HTTP/1.1 200 Fine By Me\r\n", "200 Fine By Me"},  // the server's words win
      {200, "HTTP/2 200 \r\n", "200 OK"},
      {503, "HTTP/2 503\r\n", "503 Service Unavailable"},
      {502, "HTTP/1.1 502\r\n", "502 Bad Gateway"},
      {504, "", "504 Gateway Timeout"},
      {299, "HTTP/2 299 \r\n", "299"},
      {299, "HTTP/1.0 299 Odd  \r\n", "299 Odd"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.code, c.first_line), c.want) << c.first_line;
}

TEST(Http, ReasonPhrasesAreOnePerCodeAndFitAStatusLine) {
  // The phrase stands in for a reason the server left out, inside an error line: it must be
  // printable words, belong to one code only (a shifted or copied entry shows up here), and
  // exist only for status codes.
  std::map<std::string, long> seen;
  // Runs past both ends of the valid range, 100 to 599, to check that codes outside it give an
  // empty phrase and not a neighbour's.
  for (long code = -1; code < 1000; ++code) {
    std::string phrase(ReasonPhrase(code));
    if (code < 100 || code > 599) {
      EXPECT_EQ(phrase, "") << code;
      continue;
    }
    // A code without a phrase is allowed here; the list at the end names those that must have one.
    if (phrase.empty()) continue;
    EXPECT_NE(phrase.front(), ' ') << code;
    EXPECT_NE(phrase.back(), ' ') << code;
    for (char c : phrase) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << code << " " << phrase;
    // emplace keeps the first entry when the phrase is already there, so on a duplicate it->second
    // is the code that had it before.
    auto [it, fresh] = seen.emplace(phrase, code);
    EXPECT_TRUE(fresh) << phrase << " for both " << it->second << " and " << code;
  }
  // Every class the program reports has its base code, and the codes a file server or proxy
  // commonly answers with are named.
  for (long code : {100L, 200L, 300L, 400L, 500L, 403L, 404L, 408L, 429L, 502L, 503L, 504L})
    EXPECT_NE(ReasonPhrase(code), "") << code;
  // Ties the two functions together: with no header line, StatusLine must use the same phrase that
  // ReasonPhrase gives.
  EXPECT_EQ(StatusLine(404, ""), "404 " + std::string(ReasonPhrase(404)));
}

}  // namespace
}  // namespace http
