// Tests of the progress bar: sizes in words, the rendered line and its width, plain lines off a
// terminal, and drawing on a pseudo-terminal below a log line.
#include "progress/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "clientlog/log.h"

namespace progress {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMiB = 1 << 20;

TEST(Progress, HumanBytes) {
  const std::pair<double, std::string> cases[] = {
      {0, "0 B"}, {-5, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {10.0 * kMiB, "10.0 MiB"}, {3.0 * 1024 * kMiB, "3.0 GiB"}, {1.5 * 1024 * 1024 * 1024 * 1024 * kMiB, "1.5 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(HumanBytes(bytes), want) << bytes;
}

TEST(Progress, RenderLines) {
  struct Case {
    int64_t current, total, elapsed_ns;
    int width;
    std::string prefix;    // percentage
    int filled_percent;    // share of the bar drawn with '=' or '>'
    std::string contains;  // sizes, rate and times
    bool has_times;
  };
  const Case cases[] = {
      {0, 10 * kMiB, 0, 80, "  0%", 0, " 0 B/10.0 MiB (0 B/s) [0s:?]", true},
      {5 * kMiB, 10 * kMiB, 2 * kSecond, 80, " 50%", 50, " 5.0 MiB/10.0 MiB (2.5 MiB/s) [2s:2s]", true},
      {10 * kMiB - 1, 10 * kMiB, 100 * kSecond, 120, " 99%", 99, "[1m40s:0s]", true},
      {1, 4 * 1024 * kMiB, 4000 * kSecond, 100, "  0%", 0, "[1h06m:", true},
      {10 * kMiB, 10 * kMiB, 4 * kSecond, 80, "100%", 100, " 10.0 MiB/10.0 MiB (2.5 MiB/s)", false},
      {11 * kMiB, 10 * kMiB, 0, 80, "100%", 100, "(0 B/s)", false},
      {0, 0, kSecond, 80, "100%", 100, " 0 B/0 B (0 B/s)", false},
      {5 * kMiB, 10 * kMiB, 2 * kSecond, 200, " 50%", 50, "", true},
  };
  for (const Case& c : cases) {
    std::string line = Render(c.current, c.total, c.elapsed_ns, c.width);
    SCOPED_TRACE(line);
    EXPECT_EQ(static_cast<int>(line.size()), c.width);
    EXPECT_EQ(line.rfind(c.prefix + " [", 0), 0u);
    EXPECT_NE(line.find(c.contains), std::string::npos);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(line.find('[', 6) != std::string::npos, c.has_times);
    size_t open = line.find('['), close = line.find(']');
    ASSERT_LT(open, close);
    std::string bar = line.substr(open + 1, close - open - 1);
    int drawn = static_cast<int>(std::count(bar.begin(), bar.end(), '=') + std::count(bar.begin(), bar.end(), '>'));
    EXPECT_EQ(drawn, static_cast<int>(bar.size()) * c.filled_percent / 100);
    EXPECT_EQ(bar.find_first_not_of("=> "), std::string::npos);
  }
}

TEST(Progress, RenderNeverExceedsWidth) {
  for (int width : {0, 1, 5, 20, 30, 40}) {
    std::string line = Render(5 * kMiB, 10 * kMiB, 2 * kSecond, width);
    EXPECT_LE(static_cast<int>(line.size()), width) << line;
    // The percentage comes first and is the last thing to go.
    EXPECT_EQ(line.substr(0, 4), std::string(" 50%").substr(0, static_cast<size_t>(width)));
  }
  // Too narrow for a bar: the texts stay, the bar goes.
  EXPECT_EQ(Render(5 * kMiB, 10 * kMiB, 2 * kSecond, 30).find('='), std::string::npos);
}

// Reads what a bar wrote to a pipe so far.
struct Pipe {
  int fds[2];
  Pipe() {
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(Progress, OffATerminalWritesAPlainLineAtEachTenth) {
  Pipe p;
  Bar bar = New(1000, p.fds[1]);
  Show(bar);
  EXPECT_EQ(p.Drain(), "");  // nothing until the first tenth

  // Steps inside a tenth write nothing, however long since the last line.
  Add(bar, 99);
  EXPECT_EQ(p.Drain(), "");
  Add(bar, 1);
  std::string ten = p.Drain();
  EXPECT_EQ(ten.rfind(" 10% 100 B/1000 B (", 0), 0u) << ten;
  EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 1);
  EXPECT_EQ(ten.back(), '\n');

  // A step over several tenths writes one line, for where it lands.
  Add(bar, 450);
  EXPECT_EQ(p.Drain().rfind(" 55% 550 B/1000 B (", 0), 0u);
  Add(bar, 449);
  EXPECT_EQ(p.Drain().rfind(" 99% 999 B/1000 B (", 0), 0u);

  Add(bar, 1);
  std::string last = p.Drain();
  EXPECT_EQ(last.rfind("100% 1000 B/1000 B (", 0), 0u) << last;
  EXPECT_EQ(last.find('['), std::string::npos);  // complete: no times
  EXPECT_EQ(last.back(), '\n');
  EXPECT_TRUE(bar.finished);

  Finish(bar);
  Add(bar, 10);
  EXPECT_EQ(p.Drain(), "");
  std::string all = ten + last;
  EXPECT_EQ(all.find('\r'), std::string::npos);
}

TEST(Progress, OffATerminalFinishBeforeTheTotalWritesTheFullLine) {
  Pipe p;
  Bar bar = New(1000, p.fds[1]);
  Add(bar, 10);
  EXPECT_EQ(p.Drain(), "");
  Finish(bar);
  std::string out = p.Drain();
  EXPECT_EQ(out.rfind("100% 1000 B/1000 B (", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  Finish(bar);
  EXPECT_EQ(p.Drain(), "");
}

// A pseudo-terminal 61 columns wide, in raw mode so line feeds arrive as written.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    struct winsize ws {};
    ws.ws_col = 61;
    ws.ws_row = 24;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    struct termios t {};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // What reached the terminal, read until `marker` has arrived (bounded wait).
  std::string ReadUntil(const std::string& marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      struct pollfd pfd {master, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(Progress, OnATerminalDrawsWhenShownAndMovesBelowALogLine) {
  Pty t;
  clientlog::SetOutputFd(t.slave);
  Bar bar = New(1000, t.slave);
  EXPECT_TRUE(bar.terminal);
  // The request's debug line comes between the bar's start and its first bytes: no empty bar
  // may be left standing above it. The bar is shown empty after it, then redrawn.
  clientlog::Write("[DEBUG] upload apk to: x");
  Show(bar);
  bar.last_draw_ns = 0;
  Add(bar, 300);
  // A log line ends the bar's line first; the bar's next drawing comes below it.
  clientlog::Write("[DEBUG] in between");
  bar.last_draw_ns = 0;
  Add(bar, 200);
  // Drawn a moment ago: a small step waits for the next interval; the total draws at once.
  bar.last_draw_ns = std::numeric_limits<int64_t>::max() / 2;
  Add(bar, 100);
  Add(bar, 400);
  // Finished: log lines are plain again.
  clientlog::Write("[DEBUG] upload done");
  std::string all = t.ReadUntil("upload done\n");
  clientlog::SetOutputFd(2);

  // Each drawing is a carriage return and the terminal's width less one column.
  const size_t kDrawn = 1 + 60;
  const std::string first = "[DEBUG] upload apk to: x\n";
  size_t line = all.find(first);
  ASSERT_NE(line, std::string::npos) << all;
  EXPECT_EQ(all.find('\r'), line + first.size()) << all;  // nothing drawn before Show
  size_t at = line + first.size();
  EXPECT_EQ(all.substr(at, 7), "\r  0% [") << all;
  EXPECT_EQ(all.substr(at + kDrawn, 7), "\r 30% [") << all;
  EXPECT_EQ(all[at + 2 * kDrawn], '\n') << all;
  size_t mid = all.find("[DEBUG] in between\n");
  ASSERT_NE(mid, std::string::npos) << all;
  mid += std::string("[DEBUG] in between\n").size();
  EXPECT_EQ(all.substr(mid, 7), "\r 50% [") << all;
  EXPECT_EQ(all.substr(mid + kDrawn, 7), "\r100% [") << all;
  EXPECT_EQ(all[mid + 2 * kDrawn], '\n') << all;
  EXPECT_EQ(all.find("\n\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 20), "[DEBUG] upload done\n");
}

}  // namespace
}  // namespace progress
