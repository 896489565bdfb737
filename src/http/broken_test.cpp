// Tests that a failed transfer tells a reply that broke off (nothing came back, a head or a body
// cut short) from a connection that was never made: a download asks again only after the first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "http/http.h"
#include "http/testserver.h"

namespace http {
namespace {

using testserver::RefusingPort;
using testserver::TestServer;

// A server that takes one connection, reads the request and closes it, or sends `reply` first.
struct Closer {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::thread t;
  explicit Closer(std::string reply) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
    t = std::thread([this, reply] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)read(c, buf, sizeof buf);
      if (!reply.empty()) (void)write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~Closer() {
    if (t.joinable()) t.join();
    close(fd);
  }
};

TEST(Http, ABrokenReplyIsToldFromNoConnection) {
  int refused_port = 0;
  int refusing = RefusingPort(&refused_port);
  ASSERT_GE(refusing, 0);
  TestServer server;
  struct Case {
    const char* name;
    std::string reply;  // what a server that closes sends first; unused for the others
    bool broke;
  } cases[] = {
      {"no connection", "", false},
      {"closed without a reply", "", true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", true},
      {"a head and no byte", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
      {"body cut short", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    std::unique_ptr<Closer> closer;
    if (std::string(c.name) == "no connection") {
      req.url = "http://127.0.0.1:" + std::to_string(refused_port) + "/";
    } else if (std::string(c.name) == "body cut short") {
      req.url = server.Url("/short");
    } else {
      closer = std::make_unique<Closer>(c.reply);
      ASSERT_NE(closer->port, 0);
      req.url = "http://127.0.0.1:" + std::to_string(closer->port) + "/";
    }
    Response resp;
    std::string err;
    EXPECT_FALSE(Perform(req, &resp, &err));
    EXPECT_EQ(resp.broke, c.broke) << err;
  }
  close(refusing);
}

}  // namespace
}  // namespace http
