// The request log of kelvane-localservice: one line per request, with the time it arrived, what it
// asked, how it was answered and who asked; texts from the request made safe to print; log lines
// with a level a journal can filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ls {

/// What a request log line says.
struct LogEntry {
  std::chrono::steady_clock::time_point start;  ///< when the request's headers were read
  std::string method, path;                     ///< as asked; the path without the query
  int status = 0;                               ///< of the reply
  uint64_t bytes = 0;                           ///< of the reply's body
  std::string agent;                            ///< User-Agent; empty: none
  bool has_agent = false;                       ///< a User-Agent header came
  std::string client;                           ///< who asked
  std::string note;                             ///< what the line adds at its end
};

/// The severity of a log line.
enum class Level { Error = 3, Warning = 4, Info = 6 };

/// Writes `text` as one line of `level` to `log` in one write, so lines from parallel threads do
/// not mix: with a "<N>" prefix when the journal reads the stream (JOURNAL_STREAM is set at
/// start), otherwise as it is (the text says "error:" or "warning:" itself).
void LogLine(std::FILE* log, Level level, const std::string& text);

/// Whether log lines carry "<N>" prefixes: set once at start.
void SetJournalPrefixes(bool on);

/// Writes the log line of one answered request to `log`; the path is logged without the query,
/// whose values carry keys.
void LogRequest(std::FILE* log, const LogEntry& entry);

/// A request text as it goes into the log: at most 300 bytes, without control bytes or quotes that
/// could forge lines or fields; "-" when empty.
std::string Printable(const std::string& text);

/// `t` as seconds of the monotonic clock with six decimals, as each request log line starts.
std::string MonotonicText(std::chrono::steady_clock::time_point t);

}  // namespace ls
