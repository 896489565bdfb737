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
#include <mutex>
#include <thread>

namespace http {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

/// What the server saw of the last POST.
struct Seen {
  std::string body, content_length, transfer_encoding, content_type;
  bool has_expect = false, has_content_type = false, has_content_length = false;
};

/// An httplib server on 127.0.0.1 with the routes the tests use, stopped on destruction.
class TestServer {
 public:
  TestServer() {
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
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
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      // The bound only keeps a broken test from hanging; the test releases the handler.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    srv_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.body = req.body;
      seen_.has_expect = req.has_header("Expect");
      seen_.has_content_type = req.has_header("Content-Type");
      seen_.content_type = req.get_header_value("Content-Type");
      seen_.has_content_length = req.has_header("Content-Length");
      seen_.content_length = req.get_header_value("Content-Length");
      seen_.transfer_encoding = req.get_header_value("Transfer-Encoding");
      res.status = 201;
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~TestServer() {
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Seen LastPost() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Seen seen_;
  std::string big_ = Pattern(3 << 20);
};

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
    req.body = c.body;
    Response resp;
    std::string err;
    ASSERT_TRUE(Perform(req, &resp, &err)) << err;
    EXPECT_EQ(resp.status_line, "201 Created");
    EXPECT_EQ(resp.body, std::to_string(c.body.size()));
    Seen seen = server.LastPost();
    EXPECT_TRUE(seen.body == c.body) << "body differs, size " << seen.body.size();
    EXPECT_EQ(seen.content_length, std::to_string(c.body.size()));
    EXPECT_EQ(seen.transfer_encoding, "");
    EXPECT_FALSE(seen.has_expect);
    EXPECT_EQ(seen.has_content_type, !c.want_type.empty());
    EXPECT_EQ(seen.content_type, c.want_type);
  }
}

TEST(Http, StreamedPostGoesOutChunked) {
  TestServer server;
  const std::string body = Pattern((5 << 20) + 123);
  size_t off = 0, reads = 0;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  req.headers = {"Content-Type: application/octet-stream"};
  req.reader = [&](char* buf, size_t size, bool*) {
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
  EXPECT_GT(reads, 2u);
  Seen seen = server.LastPost();
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_TRUE(seen.body == body) << "body differs";
  EXPECT_EQ(seen.transfer_encoding, "chunked");
  EXPECT_FALSE(seen.has_content_length);
  EXPECT_FALSE(seen.has_expect);
}

TEST(Http, ReaderAbortFailsTheTransfer) {
  TestServer server;
  int calls = 0;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  req.reader = [&](char* buf, size_t size, bool* abort) -> size_t {
    if (++calls > 1) {
      *abort = true;
      return 0;
    }
    std::memset(buf, 'x', size);
    return size;
  };
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  EXPECT_EQ(err, "the request body could not be read");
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
  EXPECT_EQ(resp.code, 200);
}

TEST(Http, TimeLimitEndsTheTransfer) {
  TestServer server;
  Request req;
  req.url = server.Url("/slow");
  req.timeout_seconds = 1;
  Response resp;
  std::string err;
  EXPECT_FALSE(Perform(req, &resp, &err));
  server.Release();
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
}

TEST(Http, ConnectionRefused) {
  // A bound socket that does not listen: connecting to its port is refused at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  Response resp;
  std::string err;
  bool ok = Perform(req, &resp, &err);
  close(fd);
  EXPECT_FALSE(ok);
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

TEST(Http, CertificatesAreVerified) {
  char tmpl[] = "/tmp/http_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed to make a certificate";

  httplib::SSLServer srv(cert.c_str(), key.c_str());
  ASSERT_TRUE(srv.is_valid());
  srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();

  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/ok";
  Response resp;
  std::string untrusted_err, trusted_err;
  bool untrusted = Perform(req, &resp, &untrusted_err);
  SetTestCAFile(cert);
  bool trusted = Perform(req, &resp, &trusted_err);
  SetTestCAFile("");
  srv.stop();
  thread.join();
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(untrusted);
  EXPECT_NE(untrusted_err.find("certificate"), std::string::npos) << untrusted_err;
  ASSERT_TRUE(trusted) << trusted_err;
  EXPECT_EQ(resp.body, "secure");
  EXPECT_EQ(resp.status_line, "200 OK");
}

// A certificate is trusted for its authority and its host name together, never for one alone.
TEST(Http, CertificatesFromATestAuthority) {
  char tmpl[] = "/tmp/http_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto openssl = [](const std::string& args) {
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1";
  for (const std::string ca : {"ca", "otherca"}) {
    ASSERT_TRUE(openssl("req -x509" + key + " -subj /CN=kelvane-test-" + ca +
                        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " +
                        dir + "/" + ca + ".key -out " + dir + "/" + ca + ".pem"))
        << "openssl is needed to make certificates";
  }
  // Both server certificates come from the first authority.
  const std::pair<std::string, std::string> leaves[] = {{"local", "IP:127.0.0.1"},
                                                        {"other", "DNS:otherhost.example"}};
  for (const auto& [name, san] : leaves) {
    ASSERT_TRUE(openssl("req -x509 -CA " + dir + "/ca.pem -CAkey " + dir + "/ca.key" + key + " -subj /CN=" +
                        san.substr(san.find(':') + 1) + " -addext subjectAltName=" + san +
                        " -addext basicConstraints=CA:FALSE -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
                        name + ".pem"));
  }

  struct Case {
    std::string leaf, trusted;
    bool ok;
    std::string error;  // a part of the error text when refused
  };
  const Case cases[] = {
      {"local", "ca", true, ""},
      {"other", "ca", false, "subject name matches target host name '127.0.0.1'"},
      {"local", "otherca", false, "certificate"},
  };
  for (const Case& c : cases) {
    httplib::SSLServer srv((dir + "/" + c.leaf + ".pem").c_str(), (dir + "/" + c.leaf + ".key").c_str());
    ASSERT_TRUE(srv.is_valid());
    srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();

    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/ok";
    Response resp;
    std::string err;
    SetTestCAFile(dir + "/" + c.trusted + ".pem");
    bool ok = Perform(req, &resp, &err);
    SetTestCAFile("");
    srv.stop();
    thread.join();

    std::string label = c.leaf + " certificate, " + c.trusted + " trusted";
    EXPECT_EQ(ok, c.ok) << label << ": " << err;
    if (c.ok) {
      EXPECT_EQ(resp.body, "secure") << label;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << label << ": " << err;
      EXPECT_EQ(resp.code, 0) << label;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Http, StatusLineText) {
  struct Case {
    long code;
    std::string first_line, want;
  };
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
  for (long code = -1; code < 1000; ++code) {
    std::string phrase(ReasonPhrase(code));
    if (code < 100 || code > 599) {
      EXPECT_EQ(phrase, "") << code;
      continue;
    }
    if (phrase.empty()) continue;
    EXPECT_NE(phrase.front(), ' ') << code;
    EXPECT_NE(phrase.back(), ' ') << code;
    for (char c : phrase) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << code << " " << phrase;
    auto [it, fresh] = seen.emplace(phrase, code);
    EXPECT_TRUE(fresh) << phrase << " for both " << it->second << " and " << code;
  }
  // Every class the program reports has its base code, and the codes a file server or proxy
  // commonly answers with are named.
  for (long code : {100L, 200L, 300L, 400L, 500L, 403L, 404L, 408L, 429L, 502L, 503L, 504L})
    EXPECT_NE(ReasonPhrase(code), "") << code;
  EXPECT_EQ(StatusLine(404, ""), "404 " + std::string(ReasonPhrase(404)));
}

}  // namespace
}  // namespace http
