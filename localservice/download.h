// Downloads of stored files: a file found by the service sent from disk, whole or the one range a
// request asks for.
#pragma once

#include <httplib.h>

#include "service.h"

namespace ls {

/// Answers `req` with `file`, streamed from disk: 200 with the whole file, 206 with the one range
/// asked for (unless its If-Range names another version), 416 for a range past the end, 404 when
/// the file cannot be opened; always with Accept-Ranges and the file's ETag and Last-Modified.
void ServeFile(const ServedFile& file, const httplib::Request& req, httplib::Response& res);

}  // namespace ls
