// Downloads of stored files: a file found by the service answered whole or as the one range a
// request asks for, and read from disk piece by piece as the engine sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "http/message.h"
#include "rules/service.h"

namespace ls {

/// Bytes read from a stored file and sent at a time.
inline constexpr std::size_t kFilePiece = 256 * 1024;

/// Answers `req` with `file`: 200 with the whole file, 206 with the one range asked for (unless
/// its If-Range names another version), 416 for a range past the end, 404 when the file cannot
/// be opened; always with Accept-Ranges and the file's ETag and Last-Modified.
Response ServeFile(const ServedFile& file, const Request& req);

/// Reads up to `want` bytes (at most kFilePiece) of `src` at `offset` into `buf`, which holds
/// kFilePiece bytes aligned for a direct read; gives the bytes read, 0 at the end, -1 on error.
ssize_t ReadPiece(FileSource& src, uint64_t offset, std::size_t want, char* buf);

}  // namespace ls
