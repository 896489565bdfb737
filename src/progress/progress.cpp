// The byte progress bar: its line rendered to the terminal's width and redrawn in place, or off a
// terminal one plain line at each tenth.
#include "progress/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "clientlog/log.h"

namespace progress {

namespace {

constexpr int64_t kRedrawIntervalNs = 65'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Columns available on `fd`. One column is left free: some terminals wrap as soon as the
/// last column is written, and then every redraw would start a new line.
int Columns(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
  return 80;
}

std::string Duration(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%lds", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s % 3600 / 60);
  }
  return buf;
}

// Drawn through the log, so a log line never lands inside the bar's line and the bar is never
// redrawn over a log line; a write that fails is not worth stopping the upload for.
void Draw(Bar& bar, int64_t now, bool final) {
  int64_t elapsed = now - bar.start_ns;
  if (!bar.terminal) {
    clientlog::WritePlain(bar.fd, PlainLine(bar.current, bar.total, elapsed));
  } else if (final) {
    clientlog::EndStatus(bar.fd, Render(bar.current, bar.total, elapsed, Columns(bar.fd)));
  } else {
    clientlog::DrawStatus(bar.fd, Render(bar.current, bar.total, elapsed, Columns(bar.fd)));
  }
  bar.last_draw_ns = now;
}

// The percentage (never 100 before the total) and the texts after the bar.
struct Texts {
  double fraction;
  std::string pct, tail;
};

Texts Describe(int64_t current, int64_t total, int64_t elapsed_ns) {
  current = std::max<int64_t>(current, 0);
  bool complete = total <= 0 || current >= total;
  // Doubles keep current * 100 from overflowing; the fraction only reaches 1 when complete.
  double fraction = complete ? 1.0 : std::min(static_cast<double>(current) / total, 0.999);
  double seconds = static_cast<double>(std::max<int64_t>(elapsed_ns, 0)) / 1e9;
  double rate = seconds > 0 ? current / seconds : 0;

  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  std::string tail = " " + HumanBytes(static_cast<double>(current)) + "/" +
                     HumanBytes(static_cast<double>(std::max<int64_t>(total, 0))) + " (" +
                     HumanBytes(rate) + "/s)";
  if (!complete) {
    std::string left = rate > 0 ? Duration((total - current) / rate) : "?";
    tail += " [" + Duration(seconds) + ":" + left + "]";
  }
  return {fraction, pct, tail};
}

// Tenths of the total reached so far, 10 only when complete.
int Tenths(int64_t current, int64_t total) {
  if (total <= 0 || current >= total) return 10;
  int tenths = static_cast<int>(static_cast<double>(std::max<int64_t>(current, 0)) * 10 / static_cast<double>(total));
  return std::min(tenths, 9);
}

}  // namespace

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (!(bytes > 0)) bytes = 0;
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    unit++;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  }
  return buf;
}

std::string PlainLine(int64_t current, int64_t total, int64_t elapsed_ns) {
  Texts t = Describe(current, total, elapsed_ns);
  return t.pct + t.tail;
}

std::string Render(int64_t current, int64_t total, int64_t elapsed_ns, int width) {
  if (width <= 0) return "";
  Texts t = Describe(current, total, elapsed_ns);
  double fraction = t.fraction;
  const std::string& pct = t.pct;
  const std::string& tail = t.tail;

  // The bar gets whatever the texts leave, between brackets and a space on each side.
  int bar_width = width - static_cast<int>(pct.size() + tail.size()) - 3;
  std::string line = pct;
  if (bar_width >= 3) {
    int filled = static_cast<int>(fraction * bar_width);
    std::string inner(static_cast<size_t>(filled), '=');
    if (filled < bar_width && filled > 0) inner.back() = '>';
    inner.resize(static_cast<size_t>(bar_width), ' ');
    line += " [" + inner + "]";
  }
  line += tail;
  if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
  return line;
}

Bar New(int64_t total, int fd) {
  Bar bar;
  bar.total = total;
  bar.fd = fd;
  bar.start_ns = NowNs();
  bar.terminal = isatty(fd) == 1;
  // Nothing is drawn yet: on a terminal a log line written before the first bytes go out (the
  // request's own debug line) would end the bar's line and leave an empty bar standing above
  // the live one. The caller shows it once that line is out.
  return bar;
}

void Show(Bar& bar) {
  if (bar.finished || !bar.terminal) return;
  Draw(bar, NowNs(), false);
}

void Add(Bar& bar, int64_t n) {
  if (bar.finished) return;
  bar.current += n;
  if (bar.current >= bar.total) {
    Finish(bar);
    return;
  }
  if (!bar.terminal) {
    int tenths = Tenths(bar.current, bar.total);
    if (tenths > bar.tenths) {
      bar.tenths = tenths;
      Draw(bar, NowNs(), false);
    }
    return;
  }
  int64_t now = NowNs();
  if (now - bar.last_draw_ns >= kRedrawIntervalNs) Draw(bar, now, false);
}

void Finish(Bar& bar) {
  if (bar.finished) return;
  // Finishing means all was sent: show the total even if fewer bytes were counted.
  bar.current = std::max<int64_t>(bar.total, 0);
  Draw(bar, NowNs(), true);
  bar.finished = true;
}

}  // namespace progress
