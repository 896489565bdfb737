// kelvane -v with standard error on a terminal: the upload's progress bar is drawn in place,
// first empty once the request's debug line is out, and leaves no line of its own but the
// finished bar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "service.h"

namespace e2e {
namespace {

// Runs kelvane with `args`, its standard error on a new terminal 81 columns wide and its standard
// output on /dev/null; returns what reached the terminal, and the exit status in `status`.
std::string RunOnTerminal(const std::vector<std::string>& args, int* status) {
  struct winsize ws {};
  ws.ws_col = 81;
  ws.ws_row = 24;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return "";
  struct termios t {};
  tcgetattr(slave, &t);
  cfmakeraw(&t);  // line feeds arrive as written
  tcsetattr(slave, TCSANOW, &t);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    close(master);
    std::vector<char*> argv{const_cast<char*>(KELVANE_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KELVANE_BIN, argv.data());
    _exit(127);
  }
  close(slave);
  std::string out;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    struct pollfd pfd {master, POLLIN, 0};
    if (poll(&pfd, 1, 1000) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the program has gone and closed its end
      out.append(buf, static_cast<size_t>(n));
    } else if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      break;
    }
  }
  waitpid(pid, status, 0);
  close(master);
  return out;
}

TEST(Terminal, VerboseUploadLeavesOnlyTheFinishedBar) {
  LocalService svc({"--account", "AK:SK"});
  ASSERT_FALSE(svc.url.empty()) << svc.Log();
  TempDir dir;
  WriteFile(dir / "in.apk", std::string(3 << 20, 'k'));
  int status = -1;
  std::string screen = RunOnTerminal({"-url", svc.url, "-akey", "AK", "-skey", "SK", "-v", "-nocache", "-i",
                                      dir / "in.apk", "-o", dir / "out.apk", "-type", "standard"},
                                     &status);
  ASSERT_TRUE(WIFEXITED(status)) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  // What stays on the screen: each line as its last drawing left it.
  std::vector<std::string> bars;
  for (const std::string& line : Lines(screen)) {
    std::string shown = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    if (shown.find("% [") != std::string::npos) bars.push_back(shown);
  }
  ASSERT_EQ(bars.size(), 1u) << screen;
  EXPECT_EQ(bars[0].rfind("100% [", 0), 0u) << bars[0];
  // Nothing is drawn before the request's own debug line; the empty bar comes right after it.
  size_t request = screen.find("[DEBUG] upload apk to: ");
  ASSERT_NE(request, std::string::npos) << screen;
  EXPECT_EQ(screen.rfind('\r', request), std::string::npos) << screen;
  size_t first = screen.find('\r', request);
  ASSERT_NE(first, std::string::npos) << screen;
  EXPECT_EQ(screen.substr(first, 7), "\r  0% [") << screen;
}

}  // namespace
}  // namespace e2e
