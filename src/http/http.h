// The HTTP transport: one libcurl easy handle per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// Reads up to `size` bytes of a streamed request body into `buf`; returns the count, 0 at
/// the end; a text put in *err fails the transfer, and Perform reports that text.
using BodyReader = std::function<size_t(char* buf, size_t size, std::string* err)>;
/// Moves a streamed request body to `offset` from its start, so that it can be sent again
/// (after a 301, 302, 307 or 308 redirect); false when it cannot.
using BodySeeker = std::function<bool(int64_t offset)>;
/// Takes a piece of the reply body; returns false to stop the transfer with an error.
using BodySink = std::function<bool(const char* data, size_t size)>;

/// One request.
struct Request {
  std::string method = "GET";        ///< "GET" or "POST"
  std::string url;                   ///< absolute address, used as given
  std::vector<std::string> headers;  ///< extra header lines such as "Content-Type: ..."
  std::string_view body;             ///< a body handed over whole, length declared (POST without reader)
  BodyReader reader;                 ///< when set: the body is streamed over HTTP/1.1, length not declared (chunked)
  BodySeeker seeker;                 ///< with `reader`: rewinds the body, as a redirect needs
  BodySink sink;                     ///< when set: the reply body goes here instead of Response::body
  long sink_code = 0;                ///< when not 0: only the body of a reply with this status reaches the sink
  long sink_code_also = 0;           ///< when not 0: a second status whose body reaches the sink (206)
  long timeout_seconds = 0;          ///< overall limit of the transfer, connection included; <= 0: none
  long stall_seconds = 0;            ///< when > 0: a transfer that receives nothing for this long fails
};

/// The head of the latest response, filled as its header lines arrive (so a sink can read it).
struct Head {
  long code = 0;                   ///< its status code
  int64_t content_length = -1;     ///< its Content-Length; -1 when it declared none
  int64_t range_first = -1;        ///< the first byte of its "Content-Range: bytes a-b/n"; -1 when none
  int64_t range_total = -1;        ///< the n of that header; -1 when none or "*"
  std::string etag;                ///< its ETag, as sent
  std::string last_modified;       ///< its Last-Modified, as sent
  std::string date;                ///< its Date, as sent
};

/// What came back.
struct Response {
  long code = 0;            ///< HTTP status code of the final response; 0 when none (also a redirect not followed)
  std::string status_line;  ///< code and reason phrase, such as "404 Not Found"
  std::string body;         ///< the reply body (empty when a sink took it)
  bool cut = false;         ///< Perform failed once the reply had begun (closed inside its head or body, timed
                            ///< out): `body` holds what came
  int64_t body_sent = 0;    ///< request body bytes libcurl reports sent (CURLINFO_SIZE_UPLOAD_T)
  Head head;                ///< the head of the latest response seen
  bool stalled = false;     ///< Perform failed because nothing arrived for `stall_seconds`
  bool broke = false;       ///< Perform failed after the connection was made: the reply broke off before it was
                            ///< whole (nothing came, or part of its head or body), as opposed to no connection
  bool redirect_failed = false;  ///< Perform failed on a redirect: a loop, a refused address, a body not re-sent,
                                 ///< a POST that a 303 would turn into a GET
};

/// The most a reply read into memory may hold; a larger one fails the request. Downloads to a
/// sink are not limited.
constexpr size_t kMaxReplyBytes = size_t(16) << 20;
/// The longest time limit libcurl accepts, in seconds; longer limits are cut to it.
constexpr long kMaxTimeoutSeconds = 2147483;

/// Calls curl_global_init once; the entry calls it at start.
void GlobalInit();

/// Sends `req` with "User-Agent: kelvane/<version>". False when no complete reply arrived (no
/// connection, TLS failure, time limit, broken transfer, a head that broke off before its blank
/// line, a body short of its Content-Length, a reply over kMaxReplyBytes, a refused
/// redirect, a sink or reader that stopped it, a streamed body that could not be rewound for a
/// redirect); `err` then holds one line of text. Redirects keep the method and body (a 303 of a
/// POST is refused); a request that started on https follows redirects to https only.
/// SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system's certificate store.
bool Perform(const Request& req, Response* resp, std::string* err);

/// `value` percent-encoded for a query, so that "&", "=" or spaces in it cannot add or change keys.
std::string QueryEscape(const std::string& value);

/// `url` with every byte a URL may not hold after its authority (spaces and other controls,
/// bytes above 0x7e, `"<>\^`{|}`, a "%" that starts no escape) percent-encoded; escapes already
/// there and the scheme and authority are kept as given.
std::string EncodeURL(std::string_view url);

/// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", or the older forms) as Unix seconds; -1 when
/// it is none.
int64_t ParseDate(const std::string& text);
/// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view ReasonPhrase(long code);

/// The status line text of a reply with `code` whose first header line is `first_line` as
/// received ("HTTP/1.1 404 Not Found\r\n" gives "404 Not Found"); the standard phrase stands
/// in when the line carries none (HTTP/2) or is empty, and then only the code when unknown.
std::string StatusLine(long code, std::string_view first_line);

}  // namespace http
