// Inside the http module: one request's easy handle with what libcurl points at, and its set-up.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "http/http.h"
#include "http/transfer.h"
#include "utils/utils.h"

namespace http {

/// Frees libcurl's objects.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

/// One request's easy handle and everything it points at. libcurl keeps pointers into it, so it
/// stays where it was made; the handle goes first, before what it points at.
struct Handle {
  transfer::Transfer t;                               ///< what the callbacks fill
  char errbuf[CURL_ERROR_SIZE] = "";                  ///< libcurl's own text of a failure
  std::unique_ptr<curl_slist, CurlDeleter> headers;  ///< the request's header lines
  std::unique_ptr<CURL, CurlDeleter> curl;            ///< the easy handle
  bool https = false;                                 ///< the request started on https
  std::string user_agent = std::string("kelvane/") + utils::Version;  ///< the User-Agent value

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

/// Set-up: `hd` made into a handle with every setting `req` needs (address, redirect policy,
/// time limits, certificate store, headers, reply callbacks, body source), the reply going to
/// `resp`; false with `err` when the method is not GET or POST or a setting is refused.
bool SetUp(const Request& req, Response* resp, Handle* hd, std::string* err);

}  // namespace http
