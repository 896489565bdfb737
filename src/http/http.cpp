#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "http/transfer.h"
#include "utils/utils.h"

namespace http {

namespace {

using transfer::HasName;
using transfer::Transfer;

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' && HasName(h, name)) return true;
  }
  return false;
}

bool StartsHttps(std::string_view url) { return url.size() >= 8 && HasName(url, "https://"); }

// The variable's value when set and not empty, else null.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request's easy handle and everything it points at. libcurl keeps pointers into it, so it
// stays where it was made; the handle goes first, before what it points at.
struct Handle {
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = "";
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  std::unique_ptr<CURL, CurlDeleter> curl;
  bool https = false;  // the request started on https
  std::string user_agent = std::string("kelvane/") + utils::Version;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// The header lines of `req` as libcurl takes them; false when memory ran out.
bool HeaderList(const Request& req, std::unique_ptr<curl_slist, CurlDeleter>* out) {
  curl_slist* list = nullptr;
  bool ok = true;
  auto add = [&](const char* line) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) ok = false;
    else list = grown;
  };
  for (const std::string& line : req.headers) add(line.c_str());
  if (req.method == "POST") {
    // libcurl would otherwise wait up to a second for "100 Continue" before large or
    // streamed bodies, and label the body as a URL-encoded form when no type is given.
    add("Expect:");
    if (!HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  }
  out->reset(list);
  return ok;
}

// Set-up: the handle with every setting `req` needs; false with `err` when one is refused.
bool SetUp(const Request& req, Response* resp, Handle* hd, std::string* err) {
  const bool post = req.method == "POST";
  if (!post && req.method != "GET") {
    *err = "unsupported request method " + req.method;
    return false;
  }
  hd->t.req = &req;
  hd->t.resp = resp;
  if (!HeaderList(req, &hd->headers)) {
    *err = "out of memory for request headers";
    return false;
  }
  hd->curl.reset(curl_easy_init());
  if (!hd->curl) {
    *err = "cannot start an HTTP transfer";
    return false;
  }
  CURL* h = hd->curl.get();
  hd->t.handle = h;

  // Every setting is checked: one that libcurl refuses would otherwise be silently left out.
  CURLcode set_rc = CURLE_OK;
  const char* set_name = "";
  auto set = [&](CURLoption option, const char* name, auto value) {
    CURLcode c = curl_easy_setopt(h, option, value);
    if (c != CURLE_OK && set_rc == CURLE_OK) {
      set_rc = c;
      set_name = name;
    }
  };
  hd->https = StartsHttps(req.url);
  set(CURLOPT_URL, "URL", req.url.c_str());
  set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", hd->errbuf);
  // Signals would interrupt the main thread; timeouts then rely on the threaded resolver.
  set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L);
  set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "http,https");
  // A request that started on https never continues in plain text: a redirect could otherwise
  // hand a signed request to anyone on the path.
  set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", hd->https ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L);
  set(CURLOPT_MAXREDIRS, "MAXREDIRS", 10L);
  // A moved service answers 301 or 302; libcurl would send a POST on as a bodiless GET, which
  // the new address cannot serve. The body is sent again instead (a streamed one rewound), as
  // after a 307 or 308. A 303 is stopped in the header callback.
  set(CURLOPT_POSTREDIR, "POSTREDIR", long(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  // Some firewalls and front ends refuse requests that carry no User-Agent.
  set(CURLOPT_USERAGENT, "USERAGENT", hd->user_agent.c_str());
  // Long waits without a time limit (the cached lookup) still notice a peer that vanished.
  set(CURLOPT_TCP_KEEPALIVE, "TCP_KEEPALIVE", 1L);
  if (req.timeout_seconds > 0) {
    set(CURLOPT_TIMEOUT, "TIMEOUT", std::min(req.timeout_seconds, kMaxTimeoutSeconds));
  }
  if (req.stall_seconds > 0) {
    // Less than one byte a second for that long is a stall: the peer or the path went silent.
    set(CURLOPT_LOW_SPEED_LIMIT, "LOW_SPEED_LIMIT", 1L);
    set(CURLOPT_LOW_SPEED_TIME, "LOW_SPEED_TIME", req.stall_seconds);
  }
  // A receive buffer larger than libcurl's 16 KiB means fewer reads from the socket for files
  // of hundreds of megabytes, at a cost of half a MiB (libcurl's largest). It does not mean
  // fewer or larger write callbacks: libcurl hands those at most 16 KiB (CURL_MAX_WRITE_SIZE)
  // whatever this says, so a download gathers its own larger writes. The upload's buffer is set
  // apart below.
  set(CURLOPT_BUFFERSIZE, "BUFFERSIZE", 512L * 1024);
  // libcurl uses its build's CA bundle and directory, which OpenSSL's variables do not reach;
  // when either is set, the two together are the whole store for this run.
  const char* ca_file = Env("SSL_CERT_FILE");
  const char* ca_dir = Env("SSL_CERT_DIR");
  if (ca_file != nullptr || ca_dir != nullptr) {
    set(CURLOPT_CAINFO, "CAINFO", ca_file);
    set(CURLOPT_CAPATH, "CAPATH", ca_dir);
  }
  if (hd->headers) set(CURLOPT_HTTPHEADER, "HTTPHEADER", hd->headers.get());
  set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", transfer::OnHeader);
  set(CURLOPT_HEADERDATA, "HEADERDATA", &hd->t);
  set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", transfer::OnWrite);
  set(CURLOPT_WRITEDATA, "WRITEDATA", &hd->t);

  if (!post) {
    set(CURLOPT_HTTPGET, "HTTPGET", 1L);
  } else if (req.reader) {
    // No size given: libcurl sends the body in chunked coding, which only HTTP/1.1 has. Over
    // HTTP/2 (negotiated with an https front) libcurl 7.88 can stall for the whole time limit
    // when such a body is sent again after a redirect.
    set(CURLOPT_HTTP_VERSION, "HTTP_VERSION", long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_POST, "POST", 1L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, "UPLOAD_BUFFERSIZE", 1024L * 1024);
    set(CURLOPT_READFUNCTION, "READFUNCTION", transfer::OnRead);
    set(CURLOPT_READDATA, "READDATA", &hd->t);
    if (req.seeker) {
      set(CURLOPT_SEEKFUNCTION, "SEEKFUNCTION", transfer::OnSeek);
      set(CURLOPT_SEEKDATA, "SEEKDATA", &hd->t);
    }
  } else {
    // libcurl reads the caller's bytes in place; a null pointer would make it read stdin.
    set(CURLOPT_POSTFIELDSIZE_LARGE, "POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, "POSTFIELDS", req.body.data() != nullptr ? req.body.data() : "");
  }
  if (set_rc != CURLE_OK) {
    *err = std::string("cannot set up the HTTP transfer: CURLOPT_") + set_name + ": " + curl_easy_strerror(set_rc);
    return false;
  }
  return true;
}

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
    return true;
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
