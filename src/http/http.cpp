// Perform in three steps: the set-up of one easy handle (setup.cpp), the transfer, and the
// mapping of its outcome to a reply or one line of error.
#include "http/http.h"

#include <curl/curl.h>

#include <mutex>

#include "http/handle.h"
#include "http/transfer.h"

namespace http {

namespace {

using transfer::Transfer;

// Error mapping: the outcome `rc` of the transfer as the reply's code and status line, and
// when it failed, one line saying why; true when a complete reply arrived.
bool Finish(Handle& hd, CURLcode rc, Response* resp, std::string* err) {
  CURL* h = hd.curl.get();
  const Transfer& t = hd.t;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t sent = 0;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) resp->body_sent = int64_t(sent);
  if (rc == CURLE_OK) {
    resp->code = code;
    if (code != 0) resp->status_line = StatusLine(code, t.first_line);
    // A reply that broke off is the transport's failure like any other cut, never a whole
    // reply with an empty or short body.
    std::string broken = transfer::Broken(t);
    if (broken.empty()) return true;
    *err = std::move(broken);
    resp->cut = true;
    resp->broke = true;
    return false;
  }

  // A redirect that was not followed, or whose target failed, leaves no final reply: the 3xx is
  // not the answer, and the line names where it pointed.
  auto redirect_failed = [&](std::string text) {
    resp->redirect_failed = true;
    *err = std::move(text);
    resp->body.clear();
    return false;
  };
  auto target = [&] {
    char* at = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &at);
    return at != nullptr ? transfer::Resolve(at, t.location) : t.location;
  };
  if (t.method_changed) {
    return redirect_failed("redirect " + StatusLine(transfer::StatusCode(t.first_line), t.first_line) + " to " +
                           target() + " refused: it would send the POST on as a GET without its body");
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return redirect_failed("too many redirects (more than 10; a redirect loop?), the last to " + t.location);
  }
  if (rc == CURLE_SEND_FAIL_REWIND) {
    return redirect_failed("the request body could not be sent again for the redirect to " + t.location);
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
    char* refused = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &refused);
    std::string to = refused != nullptr && refused[0] != '\0' ? refused : t.location;
    return redirect_failed(hd.https
                               ? "redirect to " + to + " refused: a request made over https follows only https addresses"
                               : "redirect to " + to + " refused: only http and https addresses are followed");
  }
  if (code >= 300 && code < 400 && !t.location.empty() && !t.reader_failed) {
    // Followed, but the target failed (refused the connection, failed its certificate check,
    // ran out of time): the target is what went wrong.
    return redirect_failed("redirect to " + target() + " failed: " +
                           (hd.errbuf[0] != '\0' ? hd.errbuf : curl_easy_strerror(rc)));
  }
  resp->code = code;
  if (code != 0) resp->status_line = StatusLine(code, t.first_line);
  if (t.too_large) {
    *err = "the reply is larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB";
  } else if (t.sink_failed) {
    *err = "the reply body could not be stored";
  } else if (t.reader_failed) {
    *err = t.reader_err.empty() ? "the request body could not be read" : t.reader_err;
  } else {
    *err = hd.errbuf[0] != '\0' ? hd.errbuf : curl_easy_strerror(rc);
    // The head of a final reply had arrived.
    resp->cut = code != 0;
    // The request went out, or a head came back: the reply broke off (nothing came, a head cut
    // short, a body cut), as opposed to a connection that was never made.
    long request_bytes = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
    resp->broke = code != 0 || request_bytes > 0;
    // libcurl ends both limits with the same code; the overall one is the one whose time ran out.
    if (rc == CURLE_OPERATION_TIMEDOUT && t.req->stall_seconds > 0) {
      double total = 0;
      curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
      resp->stalled = t.req->timeout_seconds <= 0 || total + 1 < double(t.req->timeout_seconds);
    }
  }
  return false;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Perform(const Request& req, Response* resp, std::string* err) {
  GlobalInit();
  *resp = Response{};
  Handle hd;
  if (!SetUp(req, resp, &hd, err)) return false;
  // The transfer: the callbacks fill `hd.t` and `resp` as the reply arrives.
  CURLcode rc = curl_easy_perform(hd.curl.get());
  return Finish(hd, rc, resp, err);
}

}  // namespace http
