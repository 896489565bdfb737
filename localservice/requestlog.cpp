// The request log of kelvane-localservice: the line written when a request's reply has gone, and
// the level prefixes of every log line.
#include "requestlog.h"

#include <atomic>

namespace ls {
namespace {

std::atomic<bool> journal_prefixes{false};

}  // namespace

void SetJournalPrefixes(bool on) { journal_prefixes = on; }

void LogLine(std::FILE* log, Level level, const std::string& text) {
  if (log == nullptr) return;
  std::string line;
  if (journal_prefixes) line = "<" + std::to_string(static_cast<int>(level)) + ">";
  line += text + "\n";
  std::fwrite(line.data(), 1, line.size(), log);
}

std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' ? '?' : c);
  }
  return out.empty() ? "-" : out;
}

void LogRequest(std::FILE* log, const LogEntry& e) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.start).count();
  const std::string agent = e.has_agent ? "\"" + Printable(e.agent) + "\"" : std::string("-");
  LogLine(log, e.status >= 500 ? Level::Error : Level::Info,
          MonotonicText(e.start) + " " + Printable(e.method) + " " + Printable(e.path) + " " + std::to_string(e.status) +
              " " + std::to_string(e.bytes) + " bytes " + std::to_string(ms) + " ms agent " + agent + " client " +
              Printable(e.client) + e.note);
}

std::string MonotonicText(std::chrono::steady_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

}  // namespace ls
