// Inside the http module: what the libcurl callbacks of one transfer share with Perform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "http/http.h"

namespace http::transfer {

/// The state of one transfer, filled by the callbacks.
struct Transfer {
  const Request* req = nullptr;  ///< the request being sent
  Response* resp = nullptr;      ///< where the reply goes
  CURL* handle = nullptr;        ///< the easy handle, for the reply's code while the body arrives
  std::string first_line;        ///< status line of the latest response seen
  std::string location;          ///< its Location header, for a redirect that is refused
  bool method_changed = false;   ///< stopped at a redirect that would have turned the POST into a GET
  bool reader_failed = false;    ///< the streamed body stopped the transfer
  std::string reader_err;        ///< why the reader stopped it
  bool sink_failed = false;      ///< the sink refused a piece or threw
  bool too_large = false;        ///< the reply went over kMaxReplyBytes
  bool head_ended = false;       ///< the blank line that ends the latest response's head arrived
  bool chunked = false;          ///< the latest response's body comes in chunked coding
  int64_t body_bytes = 0;        ///< bytes of the latest response's body received, kept or not
};

/// Empty when the transfer that libcurl ended without error brought a whole reply: the head of
/// the last response ended, and a body of declared length came to that length. Otherwise why not.
/// (libcurl 7.88 reports success when the connection closes inside a head.)
std::string Broken(const Transfer& t);

/// True when `line` starts with the header name `name` (lower case), in any case.
bool HasName(std::string_view line, std::string_view name);
/// Reads a header line that the download needs (Content-Length, Content-Range, ETag,
/// Last-Modified, Date) into `head`; false for any other line.
bool ReadHeadLine(std::string_view line, Head* head);
/// The status code of a status line as received ("HTTP/2 303 \r\n" gives 303); 0 when none.
long StatusCode(std::string_view first_line);
/// True when libcurl, following a redirect with `code`, would send a POST on as a GET: 301 and
/// 302 keep the method (CURLOPT_POSTREDIR), 307 and 308 always do, 303 never does.
bool ChangesPostToGet(long code);
/// `location` resolved against the address `base` it came from; `location` itself when either
/// cannot be parsed.
std::string Resolve(const std::string& base, const std::string& location);

// The callbacks run inside libcurl's C code: no exception leaves them. `userdata` is a Transfer.

/// CURLOPT_READFUNCTION: the next piece of the streamed body.
size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata);
/// CURLOPT_SEEKFUNCTION: rewinds the streamed body to an offset from its start.
int OnSeek(void* userdata, curl_off_t offset, int origin);
/// CURLOPT_WRITEFUNCTION: a piece of the reply body, to the sink or into memory.
size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata);
/// CURLOPT_HEADERFUNCTION: one header line; keeps the latest status line and Location, and
/// stops the transfer at the end of a redirect's head that would turn the POST into a GET.
size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata);

}  // namespace http::transfer
