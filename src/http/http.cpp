#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "utils/utils.h"

namespace http {

namespace {

/// What the callbacks of one transfer share with Perform.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  CURL* handle = nullptr;
  std::string first_line;  // status line of the latest response seen
  std::string location;    // its Location header, for a redirect that is refused
  bool reader_failed = false;
  std::string reader_err;  // why the reader stopped the transfer
  bool sink_failed = false;
  bool too_large = false;
};

bool HasName(std::string_view line, std::string_view name);

// The callbacks run inside libcurl's C code: no exception may leave them.

size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t room = size * nitems;
  size_t n = 0;
  bool failed = false;
  try {
    n = t->req->reader(buf, room, &t->reader_err);
    failed = !t->reader_err.empty() || n > room;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    t->reader_failed = true;
    // Returning 0 here would end a chunked body early and look like success.
    return CURL_READFUNC_ABORT;
  }
  return n;
}

// libcurl asks for the body from its start again when a 307 or 308 redirect (or a resend on a
// reused connection) needs it; only offsets from the start are ever asked for.
int OnSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    return t->req->seeker(int64_t(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  try {
    if (t->req->sink) {
      long code = 0;
      if (t->req->sink_code != 0 && (curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
                                     code != t->req->sink_code)) {
        return n;  // an error page is no file: it never reaches the output
      }
      if (!t->req->sink(data, n)) {
        t->sink_failed = true;
        return 0;
      }
    } else {
      // A hostile or broken service could otherwise fill the memory with one reply.
      if (n > kMaxReplyBytes - t->resp->body.size()) {
        t->too_large = true;
        return 0;
      }
      t->resp->body.append(data, n);
    }
  } catch (...) {
    t->sink_failed = true;
    return 0;
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(data, n);
  // Every response (an interim 100, each redirect, a proxy's CONNECT answer) starts with its
  // status line; keeping the latest leaves the final response's.
  try {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      t->first_line.assign(line);
      t->location.clear();
    } else if (line.size() > 9 && HasName(line, "location") && line[8] == ':') {
      std::string_view v = line.substr(9);
      size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
      t->location.assign(b == std::string_view::npos ? std::string_view() : v.substr(b, e - b + 1));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// True when `line` starts with the header name `name` (lower case), in any case.
bool HasName(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && utils::EqualFoldAscii(line.substr(0, name.size()), name);
}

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

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Perform(const Request& req, Response* resp, std::string* err) {
  GlobalInit();
  *resp = Response{};
  bool post = req.method == "POST";
  if (!post && req.method != "GET") {
    *err = "unsupported request method " + req.method;
    return false;
  }

  // Everything the handle points at is declared first so that it outlives the handle.
  Transfer t;
  t.req = &req;
  t.resp = resp;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_slist* list = nullptr;
  bool list_ok = true;
  auto add = [&](const char* line) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) list_ok = false;
    else list = grown;
  };
  for (const std::string& line : req.headers) add(line.c_str());
  if (post) {
    // libcurl would otherwise wait up to a second for "100 Continue" before large or
    // streamed bodies, and label the body as a URL-encoded form when no type is given.
    add("Expect:");
    if (!HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);
  if (!list_ok) {
    *err = "out of memory for request headers";
    return false;
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    *err = "cannot start an HTTP transfer";
    return false;
  }
  CURL* h = handle.get();
  t.handle = h;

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
  const bool https = StartsHttps(req.url);
  set(CURLOPT_URL, "URL", req.url.c_str());
  set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", errbuf);
  // Signals would interrupt the main thread; timeouts then rely on the threaded resolver.
  set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L);
  set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "http,https");
  // A request that started on https never continues in plain text: a redirect could otherwise
  // hand a signed request to anyone on the path.
  set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", https ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L);
  set(CURLOPT_MAXREDIRS, "MAXREDIRS", 10L);
  // Long waits without a time limit (the cached lookup) still notice a peer that vanished.
  set(CURLOPT_TCP_KEEPALIVE, "TCP_KEEPALIVE", 1L);
  if (req.timeout_seconds > 0) {
    set(CURLOPT_TIMEOUT, "TIMEOUT", std::min(req.timeout_seconds, kMaxTimeoutSeconds));
  }
  // A receive buffer larger than libcurl's 16 KiB means fewer reads from the socket for files
  // of hundreds of megabytes, at a cost of a few hundred KiB. It does not mean fewer or larger
  // write callbacks: libcurl hands those at most 16 KiB (CURL_MAX_WRITE_SIZE) whatever this
  // says, so a download gathers its own larger writes. The upload's buffer is set apart below.
  set(CURLOPT_BUFFERSIZE, "BUFFERSIZE", 256L * 1024);
  // libcurl uses its build's CA bundle and directory, which OpenSSL's variables do not reach;
  // when either is set, the two together are the whole store for this run.
  const char* ca_file = Env("SSL_CERT_FILE");
  const char* ca_dir = Env("SSL_CERT_DIR");
  if (ca_file != nullptr || ca_dir != nullptr) {
    set(CURLOPT_CAINFO, "CAINFO", ca_file);
    set(CURLOPT_CAPATH, "CAPATH", ca_dir);
  }
  if (headers) set(CURLOPT_HTTPHEADER, "HTTPHEADER", headers.get());
  set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", OnHeader);
  set(CURLOPT_HEADERDATA, "HEADERDATA", &t);
  set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", OnWrite);
  set(CURLOPT_WRITEDATA, "WRITEDATA", &t);

  if (!post) {
    set(CURLOPT_HTTPGET, "HTTPGET", 1L);
  } else if (req.reader) {
    // No size given: over HTTP/1.1 libcurl sends the body in chunked coding.
    set(CURLOPT_POST, "POST", 1L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, "UPLOAD_BUFFERSIZE", 1024L * 1024);
    set(CURLOPT_READFUNCTION, "READFUNCTION", OnRead);
    set(CURLOPT_READDATA, "READDATA", &t);
    if (req.seeker) {
      set(CURLOPT_SEEKFUNCTION, "SEEKFUNCTION", OnSeek);
      set(CURLOPT_SEEKDATA, "SEEKDATA", &t);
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

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_OK) {
    resp->code = code;
    if (code != 0) resp->status_line = StatusLine(code, t.first_line);
    return true;
  }

  // A redirect that was not followed leaves no final reply: the 3xx is not the answer.
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    *err = "too many redirects (more than 10; a redirect loop?), the last to " + t.location;
    resp->body.clear();
    return false;
  }
  if (rc == CURLE_SEND_FAIL_REWIND) {
    *err = "the request body could not be sent again for the redirect to " + t.location;
    resp->body.clear();
    return false;
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
    char* target = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    std::string to = target != nullptr && target[0] != '\0' ? target : t.location;
    *err = https ? "redirect to " + to + " refused: a request made over https follows only https addresses"
                 : "redirect to " + to + " refused: only http and https addresses are followed";
    resp->body.clear();
    return false;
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
    *err = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The head of a final reply had arrived (a redirect's head would have been followed).
    resp->cut = code != 0 && (code < 300 || code >= 400);
  }
  return false;
}

}  // namespace http
