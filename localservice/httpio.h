// Request bodies read with the watchdog told of every piece, and JSON replies sent: what every
// route of kelvane-localservice does with the library's request and response.
#pragma once

#include <cstddef>
#include <functional>

#include <httplib.h>

#include "formsink.h"
#include "service.h"

namespace ls {

/// Sets `res` to `reply`: its status and its JSON body.
void Send(httplib::Response& res, const Reply& reply);

/// Reads the request's body into `sink`, telling the watchdog of every piece and of its end;
/// false when it could not be read to its end or `sink` refused a piece.
bool ReadBody(const httplib::ContentReader& reader, const std::function<bool(const char*, std::size_t)>& sink);

/// Reads and drops a body that will not be used, so the connection stays in step; a form body goes
/// through the form reader, as httplib parses it as a form whichever reader is called.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader);

/// Collects a multipart form into `form`; false when the body could not be read to its end, or
/// when a refused upload went on for longer than is worth reading (the connection then closes
/// after the reply).
bool ReadForm(const httplib::ContentReader& reader, FormSink& form);

}  // namespace ls
