// How values are written into log lines: quoted, escaped, passwords masked.
#include "clientlog/log.h"

#include <cctype>
#include <cstdint>

#include "utils/utils.h"

namespace clientlog {

namespace {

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

// The two-character escape of a control byte, or "\\x" and its two hex digits.
static void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default: out += "\\x" + utils::Hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }
}

// The code point of the valid UTF-8 sequence of `n` bytes at `i`.
static uint32_t CodePoint(std::string_view text, size_t i, size_t n) {
  auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(text[i + k])); };
  if (n == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (n == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// Characters that act on the terminal or the line rather than show: C1 controls (U+009B starts
// a control sequence like ESC [), the bidirectional embeddings, overrides and isolates that
// reorder what follows them, and the line and paragraph separators.
static bool Acts(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x2028 || cp == 0x2029;
}

// "\u" and the four lower-case hex digits of `cp` (at most U+FFFF).
static void AppendCodePoint(std::string& out, uint32_t cp) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(cp >> shift) & 0xf];
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) out += char(c);
      else AppendControl(out, c);
      ++i;
      continue;
    }
    size_t n = utils::Utf8SeqLen(text, i);
    if (n == 0) {
      // A lone byte 0x80-0x9f is a C1 control to a terminal that is not in UTF-8 mode.
      if (c <= 0x9f) AppendControl(out, c);
      else out += char(c);
      ++i;
      continue;
    }
    uint32_t cp = CodePoint(text, i, n);
    if (Acts(cp)) AppendCodePoint(out, cp);
    else out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string Clean(std::string_view value) { return EscapeControls(MaskPasswords(value)); }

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
      uint32_t cp = CodePoint(text, i, n);
      if (Acts(cp)) AppendCodePoint(out, cp);
      else out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) AppendControl(out, c);
    else out += char(c);
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace clientlog
