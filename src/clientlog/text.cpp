// How values are written into log lines: quoted, escaped, passwords masked.
#include "clientlog/log.h"

#include <cctype>
#include <cstdint>

namespace clientlog {

namespace {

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

}  // namespace clientlog
