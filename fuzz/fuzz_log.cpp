// Log formatting: arbitrary formats and values through Format, Quote and FormatLine. Quote must
// give a double-quoted text without raw control bytes that reads back to its input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "clientlog/log.h"
#include "fuzz_check.h"

using fuzzcheck::Check;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the quoting: the simple backslash escapes and \x with two lower-case hex digits.
bool Unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out->clear();
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i == q.size()) return false;
    switch (q[i]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case 'x': {
        if (i + 2 >= q.size()) return false;
        int hi = HexValue(q[i + 1]), lo = HexValue(q[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

void CheckQuote(const std::string& text) {
  const std::string q = clientlog::Quote(text);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quote must begin and end with a double quote");
  for (unsigned char c : q) Check(c >= 0x20 && c != 0x7f, "raw control byte in a quoted text");
  Check(fuzzcheck::ValidUtf8(q), "quoted text is not UTF-8");
  std::string back;
  Check(Unquote(q, &back) && back == text, "quoted text does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string format = in.ConsumeRandomLengthString(256);
  std::vector<clientlog::Arg> args;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t k = 0; k < count; ++k) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: args.emplace_back(in.ConsumeRandomLengthString(64)); break;
      case 1: args.emplace_back(in.ConsumeIntegral<int64_t>()); break;
      default: args.emplace_back(in.ConsumeBool()); break;
    }
  }
  const std::time_t when = in.ConsumeIntegral<int64_t>();
  const std::string rest = in.ConsumeRemainingBytesAsString();

  const std::string filled = clientlog::Format(format, args);
  if (format.find('%') == std::string::npos) Check(filled == format, "a format without verbs changed");
  CheckQuote(format);
  CheckQuote(rest);
  for (const auto& a : args) CheckQuote(a.text);
  for (unsigned char c : clientlog::Clean(rest)) Check(c >= 0x20 && c != 0x7f, "raw control byte in a cleaned value");

  // The signal handler's line, for any time, fits its buffer and ends in a line feed.
  char sig[128];
  const size_t n = clientlog::FormatSignalLine(sig, sizeof sig, int64_t(when), rest);
  Check(n > 0 && n <= sizeof sig && sig[n - 1] == '\n', "a signal line must fit and end in a line feed");

  // The line for any local time the C library can express.
  std::tm tm{};
  if (localtime_r(&when, &tm) != nullptr) {
    const std::string line = clientlog::FormatLine(rest, tm, filled);
    Check(line.size() > rest.size() && line.back() == '\n', "a line must end in a line feed");
    Check(line.compare(0, rest.size(), rest) == 0, "a line must start with its prefix");
  }
  return 0;
}
