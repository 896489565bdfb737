// The screening of a request's framing and headers before anything of its body is read.
#include "screen.h"

#include <cctype>
#include <cstdint>

#include "connections.h"

namespace ls {
namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Screened Screen(const httplib::Request& req) {
  const HeaderShape shape = CurrentHeaderShape();
  bool nul = shape.nul;
  for (const auto& [name, value] : req.headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) nul = true;
  }
  if (nul) return {400, "NUL byte in the request headers"};
  if (shape.folded) return {400, "folded header line"};
  if (req.version == "HTTP/1.1" && req.get_header_value_count("Host") != 1) {
    return {400, "an HTTP/1.1 request needs one Host header"};
  }
  const std::size_t te = req.get_header_value_count("Transfer-Encoding");
  const std::size_t cl = req.get_header_value_count("Content-Length");
  if (te > 0 && cl > 0) return {400, "Content-Length together with Transfer-Encoding"};
  if (te > 0) {
    std::string coding = req.get_header_value("Transfer-Encoding");
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (te > 1 || coding != "chunked") return {501, "transfer coding not supported"};
  }
  for (std::size_t i = 0; i < cl; ++i) {
    const std::string value = req.get_header_value("Content-Length", i);
    if (!AllDigits(value)) return {400, "malformed Content-Length"};
    if (value != req.get_header_value("Content-Length")) return {400, "differing Content-Length values"};
  }
  // A body is delimited by its length or its chunks; without either it would run to the end of
  // the connection, which nothing bounds.
  if (te == 0 && cl == 0 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    return {411, "Content-Length required"};
  }
  return {};
}

bool HasBody(const httplib::Request& req) {
  return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos ||
         req.get_header_value<uint64_t>("Content-Length") > 0;
}

}  // namespace ls
