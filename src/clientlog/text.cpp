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

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    AppendControl(out, c);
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
      out.append(text.substr(i, n));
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
