// The set-up of one request's easy handle: its address and schemes, the redirect policy, the
// time and stall limits, the certificate store, the header lines and the body's source.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "http/handle.h"
#include "http/http.h"
#include "http/transfer.h"

namespace http {

namespace {

using transfer::HasName;

// True when `headers` hold a line with the header name `name`, in any case.
bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' && HasName(h, name)) return true;
  }
  return false;
}

// True for an address with the https scheme, in any case.
bool StartsHttps(std::string_view url) { return url.size() >= 8 && HasName(url, "https://"); }

// The variable's value when set and not empty, else null.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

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

// Sets options on one handle. Every setting is checked, since one that libcurl refuses would
// otherwise be silently left out; the first refusal is kept, with the option's name.
struct Setter {
  CURL* h = nullptr;
  CURLcode rc = CURLE_OK;
  const char* name = "";

  template <class V>
  void Set(CURLoption option, const char* option_name, V value) {
    CURLcode c = curl_easy_setopt(h, option, value);
    if (c != CURLE_OK && rc == CURLE_OK) {
      rc = c;
      name = option_name;
    }
  }
};

// The address, where libcurl's own error text goes, and the schemes a request may use.
void SetTarget(Setter& s, const Request& req, Handle* hd) {
  hd->https = StartsHttps(req.url);
  s.Set(CURLOPT_URL, "URL", req.url.c_str());
  s.Set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", hd->errbuf);
  // Signals would interrupt the main thread; timeouts then rely on the threaded resolver.
  s.Set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L);
  s.Set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "http,https");
}

// The redirect policy: which addresses are followed, how many times, and with what method.
void SetRedirectPolicy(Setter& s, const Handle& hd) {
  // A request that started on https never continues in plain text: a redirect could otherwise
  // hand a signed request to anyone on the path.
  s.Set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", hd.https ? "https" : "http,https");
  s.Set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L);
  s.Set(CURLOPT_MAXREDIRS, "MAXREDIRS", 10L);
  // A moved service answers 301 or 302; libcurl would send a POST on as a bodiless GET, which
  // the new address cannot serve. The body is sent again instead (a streamed one rewound), as
  // after a 307 or 308. A 303 is stopped in the header callback.
  s.Set(CURLOPT_POSTREDIR, "POSTREDIR", long(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
}

// The time limits, the stall limit and the receive buffer.
void SetLimits(Setter& s, const Request& req) {
  // Long waits without a time limit (the cached lookup) still notice a peer that vanished.
  s.Set(CURLOPT_TCP_KEEPALIVE, "TCP_KEEPALIVE", 1L);
  if (req.timeout_seconds > 0) {
    s.Set(CURLOPT_TIMEOUT, "TIMEOUT", std::min(req.timeout_seconds, kMaxTimeoutSeconds));
  }
  if (req.stall_seconds > 0) {
    // Less than one byte a second for that long is a stall: the peer or the path went silent.
    s.Set(CURLOPT_LOW_SPEED_LIMIT, "LOW_SPEED_LIMIT", 1L);
    s.Set(CURLOPT_LOW_SPEED_TIME, "LOW_SPEED_TIME", req.stall_seconds);
  }
  // A receive buffer larger than libcurl's 16 KiB means fewer reads from the socket for files
  // of hundreds of megabytes, at a cost of half a MiB (libcurl's largest). It does not mean
  // fewer or larger write callbacks: libcurl hands those at most 16 KiB (CURL_MAX_WRITE_SIZE)
  // whatever this says, so a download gathers its own larger writes. The upload's buffer is set
  // apart with its body.
  s.Set(CURLOPT_BUFFERSIZE, "BUFFERSIZE", 512L * 1024);
}

// The certificate store: libcurl uses its build's CA bundle and directory, which OpenSSL's
// variables do not reach; when either is set, the two together are the whole store for this run.
void SetCertificateStore(Setter& s) {
  const char* ca_file = Env("SSL_CERT_FILE");
  const char* ca_dir = Env("SSL_CERT_DIR");
  if (ca_file != nullptr || ca_dir != nullptr) {
    s.Set(CURLOPT_CAINFO, "CAINFO", ca_file);
    s.Set(CURLOPT_CAPATH, "CAPATH", ca_dir);
  }
}

// The header lines, and the callbacks that take the reply's head and body.
void SetHeadersAndReply(Setter& s, Handle* hd) {
  if (hd->headers) s.Set(CURLOPT_HTTPHEADER, "HTTPHEADER", hd->headers.get());
  s.Set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", transfer::OnHeader);
  s.Set(CURLOPT_HEADERDATA, "HEADERDATA", &hd->t);
  s.Set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", transfer::OnWrite);
  s.Set(CURLOPT_WRITEDATA, "WRITEDATA", &hd->t);
}

// The method and the body's source: none (GET), the reader (streamed), or the bytes given whole.
void SetBody(Setter& s, const Request& req, Handle* hd) {
  if (req.method != "POST") {
    s.Set(CURLOPT_HTTPGET, "HTTPGET", 1L);
  } else if (req.reader) {
    // No size given: libcurl sends the body in chunked coding, which only HTTP/1.1 has. Over
    // HTTP/2 (negotiated with an https front) libcurl 7.88 can stall for the whole time limit
    // when such a body is sent again after a redirect.
    s.Set(CURLOPT_HTTP_VERSION, "HTTP_VERSION", long(CURL_HTTP_VERSION_1_1));
    s.Set(CURLOPT_POST, "POST", 1L);
    s.Set(CURLOPT_UPLOAD_BUFFERSIZE, "UPLOAD_BUFFERSIZE", 1024L * 1024);
    s.Set(CURLOPT_READFUNCTION, "READFUNCTION", transfer::OnRead);
    s.Set(CURLOPT_READDATA, "READDATA", &hd->t);
    if (req.seeker) {
      s.Set(CURLOPT_SEEKFUNCTION, "SEEKFUNCTION", transfer::OnSeek);
      s.Set(CURLOPT_SEEKDATA, "SEEKDATA", &hd->t);
    }
  } else {
    // libcurl reads the caller's bytes in place; a null pointer would make it read stdin.
    s.Set(CURLOPT_POSTFIELDSIZE_LARGE, "POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(req.body.size()));
    s.Set(CURLOPT_POSTFIELDS, "POSTFIELDS", req.body.data() != nullptr ? req.body.data() : "");
  }
}

}  // namespace

bool SetUp(const Request& req, Response* resp, Handle* hd, std::string* err) {
  if (req.method != "POST" && req.method != "GET") {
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
  hd->t.handle = hd->curl.get();
  Setter s{hd->curl.get()};
  SetTarget(s, req, hd);
  SetRedirectPolicy(s, *hd);
  // Some firewalls and front ends refuse requests that carry no User-Agent.
  s.Set(CURLOPT_USERAGENT, "USERAGENT", hd->user_agent.c_str());
  SetLimits(s, req);
  SetCertificateStore(s);
  SetHeadersAndReply(s, hd);
  SetBody(s, req, hd);
  if (s.rc != CURLE_OK) {
    *err = std::string("cannot set up the HTTP transfer: CURLOPT_") + s.name + ": " + curl_easy_strerror(s.rc);
    return false;
  }
  return true;
}

}  // namespace http
