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

// Undoes the quoting: the simple backslash escapes, \x with two lower-case hex digits and \u with four.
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
      case 'u': {
        // A character that acts on the terminal, as its code point (at most U+FFFF).
        if (i + 4 >= q.size()) return false;
        uint32_t cp = 0;
        for (size_t k = 1; k <= 4; ++k) {
          int d = HexValue(q[i + k]);
          if (d < 0) return false;
          cp = cp * 16 + uint32_t(d);
        }
        if (cp < 0x80) return false;
        if (cp < 0x800) {
          out->push_back(static_cast<char>(0xc0 | cp >> 6));
        } else {
          out->push_back(static_cast<char>(0xe0 | cp >> 12));
          out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        }
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return true;
}

// True when `text` holds, as UTF-8, a C1 control, a bidirectional embedding, override or
// isolate, or a line or paragraph separator: characters that act on a terminal.
bool HasActingCharacter(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) return true;
    if (i + 2 < text.size() && b(0) == 0xe2 && b(1) == 0x80 && b(2) >= 0xa8 && b(2) <= 0xae) return true;
    if (i + 2 < text.size() && b(0) == 0xe2 && b(1) == 0x81 && b(2) >= 0xa6 && b(2) <= 0xa9) return true;
  }
  return false;
}

void CheckQuote(const std::string& text) {
  const std::string q = clientlog::Quote(text);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quote must begin and end with a double quote");
  for (unsigned char c : q) Check(c >= 0x20 && c != 0x7f, "raw control byte in a quoted text");
  Check(!HasActingCharacter(q), "a character that acts on the terminal in a quoted text");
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
  Check(!HasActingCharacter(clientlog::Clean(rest)), "a character that acts on the terminal in a cleaned value");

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
