// The screening of a request's framing and headers before anything of its body is read: what
// HTTP/1.1 says a server must refuse.
#pragma once

#include <string>

#include <httplib.h>

namespace ls {

/// The outcome of screening: the status and message of the refusal, or status 0 when the request
/// may be routed.
struct Screened {
  int status = 0;       ///< 400, 411 or 501; 0: passed
  std::string message;  ///< the refusal's message
};

/// Screens `req` (with the header bytes the connection saw): NUL bytes, folded lines, the Host
/// header of HTTP/1.1, Content-Length and Transfer-Encoding and how they go together.
Screened Screen(const httplib::Request& req);

/// Whether `req` carries a body: chunked, or a length above 0.
bool HasBody(const httplib::Request& req);

}  // namespace ls
