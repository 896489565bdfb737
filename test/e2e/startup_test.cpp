// The start-up window of the secret key: /proc/PID/cmdline shows it from execve until the
// program overwrites it. The window is measured and reported, not asserted; what is asserted is
// that the key is gone by the time the first log line is written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "rawserver.h"
#include "service.h"

namespace e2e {
namespace {

const std::string kSecret = "Startup-Secret-0d3c";

double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

TEST(StartUp, KeyIsGoneFromTheArgumentListBeforeTheFirstLogLine) {
  // A service that takes the first request and never answers it: the client stays alive.
  RawServer quiet([](int fd) { WaitForClose(fd, 10000); }, 60);
  TempDir dir;
  WriteFile(dir / "in.apk", "input");
  std::vector<std::string> args = {KELVANE_BIN, "-url", quiet.URL(), "-akey", "AK", "-skey", kSecret,
                                   "-i", dir / "in.apk", "-o", dir / "out.apk", "-v", "-nocache"};
  std::vector<double> windows;
  int caught = 0;
  const int runs = 10;
  for (int run = 0; run < runs; ++run) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(err_pipe[1], 2);
      close(err_pipe[0]);
      close(err_pipe[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(err_pipe[1]);
    const std::string proc = "/proc/" + std::to_string(pid) + "/cmdline";
    // Poll as fast as reading allows: from the exec (the client's own arguments show) until the
    // key's bytes are overwritten.
    double exec_at = -1, hidden_at = -1;
    bool seen = false;
    while (MsSince(start) < 5000) {
      std::string cmdline = ReadFile(proc);
      if (!Has(cmdline, "-akey")) {
        if (cmdline.empty()) break;  // gone already
        continue;                    // still the test's own image, before exec
      }
      if (exec_at < 0) exec_at = MsSince(start);
      if (Has(cmdline, kSecret)) {
        seen = true;
        continue;
      }
      hidden_at = MsSince(start);
      break;
    }
    caught += seen;
    if (seen && hidden_at >= 0) windows.push_back(hidden_at - exec_at);

    // The first log line (the version, with -v) comes before any request.
    std::string first;
    char c;
    pollfd pfd{err_pipe[0], POLLIN, 0};
    while (first.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0 && read(err_pipe[0], &c, 1) == 1)
      first += c;
    std::string after = ReadFile(proc);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(err_pipe[0]);
    EXPECT_TRUE(Has(first, "[DEBUG] version:")) << first;
    EXPECT_TRUE(Has(after, "-akey")) << "the client was gone before its cmdline could be read";
    EXPECT_FALSE(Has(after, kSecret)) << "the key is still in /proc/PID/cmdline after the first log line";
    EXPECT_FALSE(Has(first, kSecret));
  }
  // The figure: how long another user could read the key after exec, in the runs that caught it.
  std::sort(windows.begin(), windows.end());
  std::string figure = "caught in " + std::to_string(caught) + " of " + std::to_string(runs) + " runs";
  if (!windows.empty()) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "; visible after exec for %.2f ms (shortest), %.2f ms (median), %.2f ms (longest)",
                  windows.front(), windows[windows.size() / 2], windows.back());
    figure += buf;
  }
  std::printf("start-up window of the secret key in /proc/PID/cmdline: %s\n", figure.c_str());
  RecordProperty("secret_window", figure);
}

}  // namespace
}  // namespace e2e
