// The screening of a request's framing and headers before anything of its body is read: what
// HTTP/1.1 says a server must refuse, and what the service does not take.
#pragma once

#include <string>
#include <string_view>

#include "http/connections.h"
#include "http/message.h"

namespace ls {

/// The outcome of screening: the status and message of the refusal, or status 0 when the request
/// may be routed.
struct Screened {
  int status = 0;       ///< 400, 411, 431 or 501; 0: passed
  std::string message;  ///< the refusal's message
};

/// Screens `req` with the shape of its header bytes: NUL bytes, folded lines, too many lines, the
/// Host header of HTTP/1.1, Content-Length and Transfer-Encoding and how they go together.
Screened Screen(const Request& req, const HeaderShape& shape);

/// Whether a chunk whose size is followed by `ext` (up to its line end) is taken: an extension
/// must follow the size directly, as strict parsers (and fronts) read it; blanks alone may.
bool ChunkExtensionAccepted(std::string_view ext);

/// Whether `req` carries a body: chunked, or a length above 0.
bool HasBody(const Request& req);

/// The declared Content-Length of `req`; 0 when it has none.
uint64_t DeclaredLength(const Request& req);

}  // namespace ls
