// The console log: the prefix and run tag, the levels, each line written whole under one lock,
// the open status line of a progress bar, and the signal-safe fault line.
#include "clientlog/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/utils.h"

namespace clientlog {

int64_t Level = 1;
std::string Q;

namespace {

std::mutex g_mu;
std::string g_prefix;
int g_fd = 2;
// Descriptor whose last line is an unended status line (a progress bar); -1 when none. Atomic
// because the signal path reads it without the lock, which it may not wait for.
std::atomic<int> g_status_fd{-1};

// For the signal handler, which may neither allocate nor call localtime: the prefix copied into
// a fixed buffer and the UTC offset of local time, both taken by InitLog.
char g_sig_prefix[512];
size_t g_sig_prefix_len = 0;
long g_utc_offset = 0;

// Appends `text` to buf[*len] up to `size` bytes; no allocation.
void Put(char* buf, size_t size, size_t* len, std::string_view text) {
  size_t n = std::min(text.size(), size - *len);
  std::memcpy(buf + *len, text.data(), n);
  *len += n;
}

// Appends `value` with at least `width` digits.
void PutNumber(char* buf, size_t size, size_t* len, int64_t value, int width) {
  char digits[24];
  int n = 0;
  bool neg = value < 0;
  uint64_t v = neg ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  if (neg) Put(buf, size, len, "-");
  while (n > 0) Put(buf, size, len, std::string_view(&digits[--n], 1));
}

// A failed write to the console is ignored: there is nowhere else to report it.
void WriteAll(int fd, const std::string& data) { (void)utils::WriteAll(fd, data); }

}  // namespace

std::string Format(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t skip = 1;
    if (verb == '+' && i + 2 < format.size() && format[i + 2] == 'v') {
      verb = 'v';
      skip = 2;
    }
    if (verb != 's' && verb != 'd' && verb != 'v' && verb != 'q') {
      out += c;
      continue;
    }
    i += skip;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Values come from replies, addresses and errors: a reply must not be able to move the
    // cursor, retitle the terminal or start a forged log line.
    const std::string& text = args[next++].text;
    out += verb == 'q' ? Quote(MaskPasswords(text)) : Clean(text);
  }
  return out;
}

std::string FormatLine(std::string_view prefix, const std::tm& tm, std::string_view message) {
  char stamp[64];
  // The year is widened first: the C library gives tm_year up to INT_MAX for far-future times.
  std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900LL, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix);
  line.append(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Write(std::string_view message) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = FormatLine(g_prefix, tm, message);
  // The bar's line is ended rather than overwritten: it stays readable, and a line written after
  // a failed upload does not leave a stale bar below it.
  if (g_status_fd == g_fd) {
    line.insert(0, "\n");
    g_status_fd = -1;
  }
  WriteAll(g_fd, line);
}

void InitLog(bool verbose, const std::string& host) {
  Q = utils::RandomStr(4);
  std::string h = host.empty() ? std::string(utils::kDefaultHost) : host;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_prefix = "[" + h + "] " + Q + " ";
    g_sig_prefix_len = 0;
    Put(g_sig_prefix, sizeof g_sig_prefix, &g_sig_prefix_len, g_prefix);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    g_utc_offset = tm.tm_gmtoff;
  }
  if (verbose) Level = 3;
}

void WriteDebug(std::string_view format, const std::vector<Arg>& args) {
  if (Level != 3) return;
  Write("[DEBUG] " + Format(format, args));
}

void WriteInfo(std::string_view format, const std::vector<Arg>& args) {
  if ((Level & 1) == 0) return;
  Write("[INFO] " + Format(format, args));
}

void WriteError(std::string_view format, const std::vector<Arg>& args) {
  Write("[ERROR] " + Format(format, args));
}

void Error(std::string_view message, std::string_view error) {
  std::string text = "[ERROR] ";
  text.append(message);
  text.append(Clean(error));
  Write(text);
}

size_t FormatSignalLine(char* buf, size_t size, int64_t now, std::string_view message) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), by arithmetic alone.
  // Kept within about 30 million years, so that no step below can overflow.
  const int64_t kLimit = int64_t(1) << 50;
  int64_t t = std::clamp<int64_t>(now, -kLimit, kLimit) + g_utc_offset;
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  size_t len = 0;
  size -= 1;  // room for the final line feed
  Put(buf, size, &len, std::string_view(g_sig_prefix, g_sig_prefix_len));
  PutNumber(buf, size, &len, year, 4);
  Put(buf, size, &len, "/");
  PutNumber(buf, size, &len, month, 2);
  Put(buf, size, &len, "/");
  PutNumber(buf, size, &len, day, 2);
  Put(buf, size, &len, " ");
  PutNumber(buf, size, &len, secs / 3600, 2);
  Put(buf, size, &len, ":");
  PutNumber(buf, size, &len, secs / 60 % 60, 2);
  Put(buf, size, &len, ":");
  PutNumber(buf, size, &len, secs % 60, 2);
  Put(buf, size, &len, " [ERROR] ");
  Put(buf, size, &len, message);
  buf[len++] = '\n';
  return len;
}

void ErrorFromSignal(std::string_view message) {
  // The faulting code may hold the lock or be inside the allocator, so this takes no lock,
  // allocates nothing and writes once: the process ends right after this line.
  char line[1024];
  size_t len = 0;
  // A bar's unended line is ended first, so the fault line starts a line of its own.
  if (g_status_fd == g_fd) line[len++] = '\n';
  len += FormatSignalLine(line + len, sizeof line - len, int64_t(std::time(nullptr)), message);
  (void)utils::WriteAll(g_fd, std::string_view(line, len));
}

void SetOutputFd(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fd = fd;
}

void DrawStatus(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status_fd = fd;
  WriteAll(fd, "\r" + std::string(text));
}

void EndStatus(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status_fd = -1;
  WriteAll(fd, "\r" + std::string(text) + "\n");
}

void WritePlain(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  WriteAll(fd, std::string(text) + "\n");
}

}  // namespace clientlog
