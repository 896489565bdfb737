#include "progress/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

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

TEST(Progress, DrawsInPlaceAndEndsWithLineBreak) {
  Pipe p;
  Bar bar = New(1000, p.fds[1]);
  std::string first = p.Drain();
  EXPECT_EQ(first.rfind("\r  0% [", 0), 0u) << first;
  EXPECT_EQ(first.size(), 81u);  // a pipe is no terminal: 80 columns
  EXPECT_EQ(first.find('\n'), std::string::npos);

  // Drawn a moment ago: a small step waits for the next interval.
  bar.last_draw_ns = std::numeric_limits<int64_t>::max() / 2;
  Add(bar, 100);
  EXPECT_EQ(p.Drain(), "");
  EXPECT_EQ(bar.current, 100);

  // The interval has passed: the step is drawn.
  bar.last_draw_ns = 0;
  Add(bar, 400);
  std::string mid = p.Drain();
  EXPECT_EQ(mid.rfind("\r 50% [", 0), 0u) << mid;
  EXPECT_EQ(mid.find('\n'), std::string::npos);

  // Reaching the total draws at once, however recent the last drawing.
  bar.last_draw_ns = std::numeric_limits<int64_t>::max() / 2;
  Add(bar, 500);
  std::string last = p.Drain();
  EXPECT_EQ(last.rfind("\r100% [", 0), 0u) << last;
  EXPECT_EQ(last.back(), '\n');
  EXPECT_TRUE(bar.finished);

  Finish(bar);
  Add(bar, 10);
  EXPECT_EQ(p.Drain(), "");
}

TEST(Progress, FinishBeforeTheTotalShowsFullBar) {
  Pipe p;
  Bar bar = New(1000, p.fds[1]);
  p.Drain();
  Add(bar, 10);
  p.Drain();
  Finish(bar);
  std::string out = p.Drain();
  EXPECT_EQ(out.rfind("\r100% [", 0), 0u) << out;
  EXPECT_NE(out.find("1000 B/1000 B"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  Finish(bar);
  EXPECT_EQ(p.Drain(), "");
}

}  // namespace
}  // namespace progress
