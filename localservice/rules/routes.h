// The routes of kelvane-localservice: for each request whose headers are read, the reply it gets
// at once, or how its body is taken in and the reply made at its end; free of sockets.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "http/message.h"
#include "rules/service.h"

namespace ls {

/// How one request is answered.
struct Exchange {
  std::optional<Response> now;  ///< set: the reply, sent before anything of the body is read
  /// A piece of the body; false when nothing more of it is to be read (the connection then closes
  /// after the reply).
  std::function<bool(const char* data, std::size_t n)> take;
  /// The reply once the body has ended; `body_ok` false when it could not be read to its end.
  std::function<Response(bool body_ok)> finish;
};

/// Settings of the routes fixed at start.
struct RouteSettings {
  bool address_from_request = false;  ///< addresses in status replies name the address asked
};

/// The exchange for `req` (screened already) on `service`.
Exchange Route(Service& service, const Request& req, const RouteSettings& settings);

/// A reply of `reply`'s status with its JSON body.
Response JsonResponse(const Reply& reply);

}  // namespace ls
