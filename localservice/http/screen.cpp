// The screening of a request's framing and headers before anything of its body is read.
#include "http/screen.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace ls {
namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Screened Screen(const Request& req, const HeaderShape& shape) {
  if (shape.too_large) return {431, "request headers too large"};
  bool nul = shape.nul;
  for (const auto& [name, value] : req.headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) nul = true;
  }
  if (nul) return {400, "NUL byte in the request headers"};
  if (shape.folded) return {400, "folded header line"};
  if (req.version == 11 && HeaderCount(req, "Host") != 1) return {400, "an HTTP/1.1 request needs one Host header"};
  const std::size_t te = HeaderCount(req, "Transfer-Encoding");
  const std::size_t cl = HeaderCount(req, "Content-Length");
  if (te > 0 && cl > 0) return {400, "Content-Length together with Transfer-Encoding"};
  if (te > 0) {
    const std::string coding = HeaderOf(req, "Transfer-Encoding");
    if (te > 1 || strcasecmp(coding.c_str(), "chunked") != 0) return {501, "transfer coding not supported"};
  }
  const std::string first = HeaderOf(req, "Content-Length");
  for (const auto& [name, value] : req.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
    if (!AllDigits(value)) return {400, "malformed Content-Length"};
    if (value != first) return {400, "differing Content-Length values"};
  }
  // A body is delimited by its length or its chunks; without either it would run to the end of
  // the connection, which nothing bounds.
  if (te == 0 && cl == 0 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    return {411, "Content-Length required"};
  }
  return {};
}

uint64_t DeclaredLength(const Request& req) {
  const std::string value = HeaderOf(req, "Content-Length");
  return value.empty() ? 0 : std::strtoull(value.c_str(), nullptr, 10);
}

bool ChunkExtensionAccepted(std::string_view ext) {
  const std::size_t first = ext.find_first_not_of(" \t");
  return first == std::string_view::npos || first == 0;
}

bool HasBody(const Request& req) { return HasHeader(req, "Transfer-Encoding") || DeclaredLength(req) > 0; }

}  // namespace ls
