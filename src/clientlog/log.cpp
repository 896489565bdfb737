#include "clientlog/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// Length of the valid UTF-8 sequence starting at s[i], 0 when the byte there starts none.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write to the console is ignored
    off += size_t(n);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8Len(text, i);
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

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
    const std::string& text = args[next++].text;
    out += verb == 'q' ? Quote(text) : text;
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
  std::string h = host.empty() ? std::string(utils::DefaultHost) : host;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_prefix = "[" + h + "] " + Q + " ";
  }
  if (verbose) Level = 3;
}

void Debug(std::string_view format, const std::vector<Arg>& args) {
  if (Level != 3) return;
  Write("[DEBUG] " + Format(format, args));
}

void Info(std::string_view format, const std::vector<Arg>& args) {
  if ((Level & 1) == 0) return;
  Write("[INFO] " + Format(format, args));
}

void Err(std::string_view format, const std::vector<Arg>& args) { Write("[ERROR] " + Format(format, args)); }

void Error(std::string_view message, std::string_view error) {
  std::string text = "[ERROR] ";
  text.append(message);
  text.append(error);
  Write(text);
}

void ErrorFromSignal(std::string_view message) {
  // The faulting code may hold the lock, so take none: the process ends right after this line.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = FormatLine(g_prefix, tm, std::string("[ERROR] ") + std::string(message));
  if (g_status_fd == g_fd) line.insert(0, "\n");
  WriteAll(g_fd, line);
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
