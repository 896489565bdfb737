#include "clientlog/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

// True when a scheme (a letter, then letters, digits, "+", "-", ".") ends at `i`, the
// position of a "://".
bool SchemeBefore(std::string_view text, size_t i) {
  if (i == 0) return false;
  size_t b = i;
  while (b > 0) {
    char c = text[b - 1];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    --b;
  }
  return b < i && std::isalpha(static_cast<unsigned char>(text[b]));
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t i = text.find("://"); i != std::string_view::npos; i = text.find("://", i + 3)) {
    if (!SchemeBefore(text, i)) continue;
    size_t start = i + 3;
    // The authority ends at the path, query, fragment, or anything that cannot be in it.
    size_t end = start;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c == '/' || c == '?' || c == '#' || c <= 0x20 || c == 0x7f || c == '"') break;
      ++end;
    }
    std::string_view authority = text.substr(start, end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out += "***";
    done = start + at;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string EscapeControls(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  return out;
}

std::string Clean(std::string_view value) { return EscapeControls(MaskPasswords(value)); }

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
  WriteAll(g_fd, FormatLine(g_prefix, tm, message));
}

void InitLog(bool verbose, const std::string& host) {
  Q = utils::RandomStr(4);
  std::string h = host.empty() ? std::string(utils::DefaultHost) : host;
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
  text.append(Clean(error));
  Write(text);
}

size_t FormatSignalLine(char* buf, size_t size, int64_t now, std::string_view message) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), by arithmetic alone.
  int64_t t = now + g_utc_offset;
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
  size_t len = FormatSignalLine(line, sizeof line, int64_t(std::time(nullptr)), message);
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::write(g_fd, line + off, len - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

void SetOutputFd(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fd = fd;
}

}  // namespace clientlog
