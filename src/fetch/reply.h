// Inside the fetch module: one request of a download and what its reply brought: its head judged
// at the first body piece, its body written in order, and nothing past a declared length, the
// cap, or (without a declared length) the reserve of free space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/download.h"
#include "http/http.h"

namespace fetch {

/// What the sink of one request took in, beyond the bytes.
struct Intake {
  int64_t bytes = 0;       ///< body bytes of this reply written
  bool first = true;       ///< no piece has come yet
  std::string refused;     ///< why the sink stopped a reply that cannot be used; empty otherwise
  bool local = false;      ///< `refused` is a failure on this side
  std::string start_over;  ///< why the file starts over from its first byte; empty otherwise
  std::string write_err;   ///< why a piece could not be written to the temporary file
};

/// One request and what came of it.
struct Exchange {
  int64_t from = 0;     ///< the first byte asked for
  http::Request req;    ///< as sent
  http::Response resp;  ///< as received
  bool ok = false;      ///< the transport reported a whole reply
  std::string error;    ///< the transport's text otherwise
  Intake intake;        ///< what its sink took
};

/// The request for the file from byte `from` on, limited to `timeout` seconds; a resumed one
/// names the reply it continues when that reply gave a strong validator.
http::Request RequestFrom(const Download& d, int64_t from, long timeout);
/// Takes the head of a reply at its first body piece (or at its end when it had none): whether
/// its bytes belong at `d->reached.got`. A whole file sent again empties the temporary file, once.
bool TakeHead(const http::Head& h, int64_t asked_from, Download* d, Intake* in);
/// Takes one body piece of the reply to a request from byte `from`: its head checked at the
/// first piece, nothing written past a declared length, the cap or the reserve. False stops it.
bool TakePiece(Download* d, const http::Head& head, int64_t from, std::string_view piece, Intake* in);
/// The validator a request for the rest may name in If-Range: a strong ETag, else a
/// Last-Modified at least a second before the reply's Date; empty when the reply gave neither.
std::string StrongValidator(const http::Head& h);

}  // namespace fetch
