// Inside the upload module: what the upload and the key package request share, the sending and
// the reading of a reply.
#pragma once

#include <string>

#include "api/api.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"

namespace upload::exchange {

/// Sends `req` and reads the reply: true when there is a reply to judge, a complete one or one
/// that broke off after a whole JSON answer. False with `err`, the transport's own error (a time
/// limit that struck once the reply had begun included), when none came.
bool Send(const http::Request& req, http::Response* resp, std::string* err);
/// Reads the reply to an upload or key package request: true with the envelope when the service
/// accepted the request. The reply is shown in the debug log; failures are logged; a known
/// refusal sets `stop`.
bool Accepted(const http::Response& resp, api::ApkServerResponse* reply, exitcode::Stop* stop);
/// Writes text fields into the form in their order.
void WriteFields(form::Writer& w, const api::Fields& fields);

}  // namespace upload::exchange
