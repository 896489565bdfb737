#include "clientlog/log.h"

#include <unistd.h>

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

// A failed write to the console is ignored: there is nowhere else to report it.
void WriteAll(int fd, const std::string& data) { (void)utils::WriteAll(fd, data); }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utils::Utf8SeqLen(text, i);
    if (n == 0) {
      out += "\\x" + utils::Hex(text.substr(i, 1));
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
          out += "\\x" + utils::Hex(text.substr(i, 1));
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
  WriteAll(g_fd, FormatLine(g_prefix, tm, message));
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
  WriteAll(g_fd, FormatLine(g_prefix, tm, std::string("[ERROR] ") + std::string(message)));
}

void SetOutputFd(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fd = fd;
}

}  // namespace clientlog
