#include "http/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "utils/utils.h"

namespace http {

namespace {

std::string g_test_ca_file;  // set by tests before any request, read-only afterwards

/// What the callbacks of one transfer share with Perform.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  std::string first_line;  // status line of the latest response seen
  bool reader_failed = false;
  bool sink_failed = false;
};

// The callbacks run inside libcurl's C code: no exception may leave them.

size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t room = size * nitems;
  bool abort = false;
  size_t n = 0;
  try {
    n = t->req->reader(buf, room, &abort);
  } catch (...) {
    abort = true;
  }
  if (abort || n > room) {
    t->reader_failed = true;
    // Returning 0 here would end a chunked body early and look like success.
    return CURL_READFUNC_ABORT;
  }
  return n;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  try {
    if (t->req->sink) {
      if (!t->req->sink(data, n)) {
        t->sink_failed = true;
        return 0;
      }
    } else {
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
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    try {
      t->first_line.assign(line);
    } catch (...) {
      return 0;
    }
  }
  return n;
}

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& h : headers) {
    if (h.size() <= name.size() || h[name.size()] != ':') continue;
    if (utils::EqualFoldAscii(std::string_view(h).substr(0, name.size()), name)) return true;
  }
  return false;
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

void SetTestCAFile(const std::string& path) { g_test_ca_file = path; }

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

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Signals would interrupt the main thread; timeouts then rely on the threaded resolver.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Long waits without a time limit (the cached lookup) still notice a peer that vanished.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.timeout_seconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, req.timeout_seconds);
  // Larger pieces than libcurl's defaults (16 KiB down, 64 KiB up) mean far fewer callbacks and
  // system calls for files of hundreds of megabytes, at a cost of a few hundred KiB.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (!g_test_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, g_test_ca_file.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (!post) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.reader) {
    // No size given: over HTTP/1.1 libcurl sends the body in chunked coding.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  } else {
    // libcurl reads the caller's bytes in place; a null pointer would make it read stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data() != nullptr ? req.body.data() : "");
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp->code = code;
  if (code != 0) resp->status_line = StatusLine(code, t.first_line);
  if (rc == CURLE_OK) return true;

  if (t.sink_failed) {
    *err = "the reply body could not be stored";
  } else if (t.reader_failed) {
    *err = "the request body could not be read";
  } else {
    *err = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  }
  return false;
}

std::string StatusLine(long code, std::string_view first_line) {
  // "HTTP/1.1 404 Not Found\r\n": the reason is whatever follows the code.
  std::string_view reason;
  size_t sp = first_line.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view rest = first_line.substr(sp + 1);
    size_t after_code = rest.find(' ');
    reason = after_code == std::string_view::npos ? std::string_view() : rest.substr(after_code + 1);
    size_t end = reason.find_last_not_of(" \t\r\n");
    reason = end == std::string_view::npos ? std::string_view() : reason.substr(0, end + 1);
  }
  if (reason.empty()) reason = ReasonPhrase(code);
  std::string line = std::to_string(code);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace http
