// The libcurl callbacks of one transfer.
#include <algorithm>
#include <cstdio>

#include "http/transfer.h"
#include "utils/utils.h"

namespace http::transfer {

namespace {

// The value of the header line `line` when it is named `name` (lower case), trimmed.
bool ValueOf(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':' || !HasName(line, name)) return false;
  std::string_view v = line.substr(name.size() + 1);
  size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
  *value = b == std::string_view::npos ? std::string_view() : v.substr(b, e - b + 1);
  return true;
}

// A decimal number that fills `text`; -1 when it is none.
int64_t Number(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// True for a Transfer-Encoding line whose codings end in chunked.
bool IsChunked(std::string_view line) {
  std::string_view v;
  if (!ValueOf(line, "transfer-encoding", &v) || v.size() < 7) return false;
  return utils::EqualFoldAscii(v.substr(v.size() - 7), "chunked");
}

}  // namespace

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

// libcurl asks for the body from its start again when a redirect (or a resend on a reused
// connection) needs it; only offsets from the start are ever asked for.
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
  t->body_bytes += int64_t(n);
  try {
    if (t->req->sink) {
      long code = 0;
      if (t->req->sink_code != 0 && (curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
                                     (code != t->req->sink_code && code != t->req->sink_code_also))) {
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
      t->head_ended = false;
      t->chunked = false;
      t->body_bytes = 0;
      t->resp->head = Head{};
      t->resp->head.code = StatusCode(line);
    } else if (ReadHeadLine(line, &t->resp->head)) {
    } else if (IsChunked(line)) {
      t->chunked = true;
    } else if (line.size() > 9 && HasName(line, "location") && line[8] == ':') {
      std::string_view v = line.substr(9);
      size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
      t->location.assign(b == std::string_view::npos ? std::string_view() : v.substr(b, e - b + 1));
    } else if (line == "\r\n" || line == "\n") {
      t->head_ended = true;
      // The head is complete and libcurl would now follow the Location. A POST sent on as a
      // bodiless GET reaches a resource that expects the form and fails there for a reason
      // nobody can see; stopping here keeps the redirect as the reported cause.
      if (t->req->method == "POST" && !t->location.empty() && ChangesPostToGet(StatusCode(t->first_line))) {
        t->method_changed = true;
        return 0;
      }
    }
  } catch (...) {
    return 0;
  }
  return n;
}

std::string Broken(const Transfer& t) {
  if (!t.head_ended) return "the connection closed before the reply's head was complete";
  const Head& h = t.resp->head;
  // A body in chunks (libcurl checks their end) or up to the close has no length to hold it to;
  // a 204, a 304 and a HEAD's reply carry none, whatever their head declares.
  if (t.chunked || h.content_length < 0 || h.code == 204 || h.code == 304 || t.req->method == "HEAD") return "";
  if (t.body_bytes == h.content_length) return "";
  return "the reply's body ended after " + std::to_string(t.body_bytes) + " of its " +
         std::to_string(h.content_length) + " bytes";
}

bool ReadHeadLine(std::string_view line, Head* head) {
  std::string_view v;
  if (ValueOf(line, "content-length", &v)) {
    head->content_length = Number(v);
  } else if (ValueOf(line, "content-range", &v)) {
    // "bytes first-last/total"
    if (v.substr(0, 6) != "bytes ") return true;
    v.remove_prefix(6);
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return true;
    head->range_first = Number(v.substr(0, dash));
    head->range_total = Number(v.substr(slash + 1));
  } else if (ValueOf(line, "etag", &v)) {
    head->etag.assign(v);
  } else if (ValueOf(line, "last-modified", &v)) {
    head->last_modified.assign(v);
  } else if (ValueOf(line, "date", &v)) {
    head->date.assign(v);
  } else {
    return false;
  }
  return true;
}

long StatusCode(std::string_view first_line) {
  size_t sp = first_line.find(' ');
  if (sp == std::string_view::npos || first_line.size() < sp + 4) return 0;
  long code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (first_line[i] < '0' || first_line[i] > '9') return 0;
    code = code * 10 + (first_line[i] - '0');
  }
  return code;
}

bool ChangesPostToGet(long code) { return code == 303; }

bool HasName(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && utils::EqualFoldAscii(line.substr(0, name.size()), name);
}

}  // namespace http::transfer
