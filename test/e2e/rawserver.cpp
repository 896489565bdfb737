// The bare TCP server: accepts on 127.0.0.1 and answers each connection with the bytes a test scripted.
#include "rawserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace e2e {

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One read of at most `room` bytes appended to `out`; false at the end (close, error, time limit).
bool ReadOnce(int fd, std::string* out, size_t room) {
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, std::min(room, sizeof buf));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out->append(buf, size_t(n));
  return true;
}

}  // namespace

std::string ReadUntil(int fd, std::string_view marker, size_t limit) {
  std::string got;
  size_t from = 0;  // only the newly read bytes (and a marker's length before them) are searched
  while (got.size() < limit && got.find(marker, from) == std::string::npos) {
    // A marker may be split between reads: with 10 bytes held and a marker of 4, the search
    // resumes at 10 - 4 + 1 = 7, where its first three bytes may already stand.
    from = got.size() >= marker.size() ? got.size() - marker.size() + 1 : 0;
    if (!ReadOnce(fd, &got, limit - got.size())) break;
  }
  return got;
}

std::string ReadAtLeast(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    if (!ReadOnce(fd, &got, n - got.size())) break;
  }
  return got;
}

void WaitForClose(int fd, int max_ms) {
  int64_t end = NowMs() + max_ms;
  std::string sink;
  for (int64_t left; (left = end - NowMs()) > 0;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    sink.clear();
    if (!ReadOnce(fd, &sink, 65536)) return;
  }
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would otherwise
    // end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

RawServer::RawServer(Script script, int lifetime_s) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    // A constructor that throws gets no destructor call, so the socket is closed by hand first.
    throw std::runtime_error("cannot bind a raw test server");
  }
  port = ntohs(addr.sin_port);
  thread_ = std::thread([this, lifetime_s] { Serve(lifetime_s); });
}

RawServer::~RawServer() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);  // wakes a script blocked on the connection
  }
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::URL() const { return "http://127.0.0.1:" + std::to_string(port); }

void RawServer::Serve(int lifetime_s) {
  int64_t end = NowMs() + int64_t(lifetime_s) * 1000;
  while (!stop_ && NowMs() < end) {
    // Short waits so that a stop request or the end of the lifetime is noticed soon.
    pollfd p = {listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ++accepted_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_fd_ = fd;
    }
    // conn_fd_ is set before stop_ is read here, while the destructor sets stop_ before it looks
    // at conn_fd_, so either the script is skipped or its connection is cut.
    if (!stop_) script_(fd);
    // The reset and the close share one lock; otherwise the destructor could shut down a
    // descriptor number already reused elsewhere.
    std::lock_guard<std::mutex> lock(mu_);
    conn_fd_ = -1;
    ::close(fd);
  }
}

}  // namespace e2e
