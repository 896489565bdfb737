// Helpers for the tests that run the built kelvane-localservice: the program started and stopped,
// its address, raw connections, and the upload form the client sends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "textmatch.h"

namespace ls::programtest {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

/// The account the tests use; the secret never appears in a log.
inline const std::string kAkey = "alice";
inline const std::string kSkey = "s3cret-never-logged";
inline const std::string kBoundary = "kelvaneBoundary7MA4YWxkTrZu0gW";

/// The multipart body the client sends for an upload of `content`.
inline std::string UploadBody(const std::string& content, const std::string& sign) {
  std::string b = "--" + kBoundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"app.apk\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" +
                  content + "\r\n";
  auto field = [&](const std::string& name, const std::string& value) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  field("type", "standard");
  field("lib", "");
  field("akey", kAkey);
  field("timestamp", "1700000000");
  field("sign", sign);
  field("shellVersion", "");
  field("configID", "0");
  return b + "--" + kBoundary + "--\r\n";
}

/// The built program, started with `args` (and `env` besides TMPDIR and PATH); killed at the end of
/// the test if still running.
struct Program {
  pid_t pid = -1;
  int out = -1;
  std::string err_path;

  Program(const std::vector<std::string>& args, const std::string& err_file, const std::string& tmpdir,
          const std::vector<std::string>& env = {}) {
    err_path = err_file;
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s = {KELVANE_LOCALSERVICE_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"TMPDIR=" + tmpdir, "PATH=/usr/bin:/bin"};
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out = pipe_fds[0];
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // The first line on standard output; empty when none comes within a generous guard time.
  std::string FirstLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 30'000) <= 0 || read(out, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  // Sends `sig` and gives the exit status (-1 when it did not exit normally).
  int StopWith(int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

/// The port of an address as the program's first line gives it.
inline int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

/// A raw connection to 127.0.0.1:`port` that sends its request a byte at a time.
struct Trickler {
  int fd = -1;
  explicit Trickler(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Trickler() { close(fd); }
  bool Send(const std::string& bytes) { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
};

// Sends `request` on a fresh connection to 127.0.0.1:`port` and gives everything the service sends
// back until it closes the connection (or a guard time passes, which leaves the result short).
inline std::string Exchange(int port, const std::string& request, bool* closed = nullptr) {
  Trickler t(port);
  t.Send(request);
  std::string got;
  char buf[4096];
  if (closed) *closed = false;
  for (;;) {
    pollfd p{t.fd, POLLIN, 0};
    if (poll(&p, 1, 5'000) <= 0) break;
    ssize_t n = read(t.fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The statuses of the replies in `text`, in order.
inline std::vector<int> Statuses(const std::string& text) {
  std::vector<int> out;
  for (const textmatch::Groups& m : textmatch::FindAll(text, R"(HTTP/1\.1 ([0-9]{3}) )")) out.push_back(std::stoi(m[1]));
  return out;
}

}  // namespace ls::programtest
