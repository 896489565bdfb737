// The console log: one process-wide logger writing prefixed lines to standard error.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace clientlog {

/// 1 (information) until InitLog; 3 (debug) with -v.
extern int64_t Level;
/// The four-character run tag, drawn by InitLog; also sent as query value "Q".
extern std::string Q;

/// Draws the run tag, sets the line prefix from `host` (default host when empty) and the level.
void InitLog(bool verbose, const std::string& host);

/// One value for a format: its text form. Built from texts, integers and booleans.
struct Arg {
  std::string text;  ///< the value as text
  Arg(const std::string& s) : text(s) {}
  Arg(std::string_view s) : text(s) {}
  Arg(const char* s) : text(s ? s : "") {}
  Arg(bool b) : text(b ? "true" : "false") {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I i) : text(std::to_string(i)) {}
};

/// Fills `format` with `args`: %s, %d, %v and %+v print the text as Clean gives it, %q quotes it
/// (passwords masked), %% is a percent sign. The format's own bytes are kept as they are.
std::string Format(std::string_view format, const std::vector<Arg>& args);

/// A value as a log line shows it: passwords in addresses masked, control bytes escaped.
std::string Clean(std::string_view value);
/// Control bytes (0x00-0x1f, 0x7f, a lone 0x80-0x9f) written as \n, \t, \x1b and the like;
/// C1 controls, bidirectional overrides and isolates, U+2028 and U+2029 as \u009b, \u202e and
/// the like; everything else kept.
std::string EscapeControls(std::string_view text);
/// Every "scheme://user:password@" in `text` with the password replaced by "***".
std::string MaskPasswords(std::string_view text);

/// Quotes a text the way %q does: double quotes, backslash escapes, invalid UTF-8 as \x.. bytes,
/// the characters EscapeControls writes as \u.... the same way.
std::string Quote(std::string_view text);

/// The whole line as written: prefix, local date and time of `tm`, message, a line feed unless present.
std::string FormatLine(std::string_view prefix, const std::tm& tm, std::string_view message);

/// Writes one line (prefix, date and time, `message`) to standard error in one write, under a lock.
void Write(std::string_view message);

/// Writes "[DEBUG] " and the filled format, only at level 3.
void WriteDebug(std::string_view format, const std::vector<Arg>& args);
/// Writes "[INFO] " and the filled format when the lowest bit of Level is set.
void WriteInfo(std::string_view format, const std::vector<Arg>& args);
/// Writes "[ERROR] " and the filled format, always.
void WriteError(std::string_view format, const std::vector<Arg>& args);

/// Debug line from a format and values.
template <class... A>
void Debugf(std::string_view format, const A&... a) { WriteDebug(format, {Arg(a)...}); }
/// Info line from a format and values.
template <class... A>
void Infof(std::string_view format, const A&... a) { WriteInfo(format, {Arg(a)...}); }
/// Error line from a format and values.
template <class... A>
void Errorf(std::string_view format, const A&... a) { WriteError(format, {Arg(a)...}); }

/// Error line: "[ERROR] ", `message` (the program's own text, not a format) and `error` (a
/// value, shown as Clean gives it) joined with nothing between.
void Error(std::string_view message, std::string_view error = {});

/// Writes an error line from a signal handler: no lock, no allocation, no stdio, one write(2);
/// the prefix and UTC offset come from InitLog. Only for a fatal fault.
void ErrorFromSignal(std::string_view message);
/// The line ErrorFromSignal writes for `message` at Unix time `now`, into `buf` (cut to fit);
/// returns its length. Safe inside a signal handler.
size_t FormatSignalLine(char* buf, size_t size, int64_t now, std::string_view message);

/// Redirects log output to a file descriptor (tests); 2 by default.
void SetOutputFd(int fd);

/// Draws `text` after a carriage return as the open bottom line of `fd` (a progress bar on a
/// terminal); a log line written to the same descriptor first ends it, so the next drawing
/// comes below the log line.
void DrawStatus(int fd, std::string_view text);
/// Draws `text` after a carriage return, ends the line, and closes the status line.
void EndStatus(int fd, std::string_view text);
/// Writes `text` and a line feed to `fd` under the log's lock (a progress step off a terminal).
void WritePlain(int fd, std::string_view text);

}  // namespace clientlog
