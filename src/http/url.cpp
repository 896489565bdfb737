// Addresses: the bytes a URL may not hold, and redirect targets made absolute.
#include <curl/curl.h>

#include <memory>

#include "http/http.h"
#include "http/transfer.h"

namespace http {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that never stand for themselves in a URL: they must travel as escapes.
bool NeedsEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return true;
    default: return false;
  }
}

}  // namespace

std::string QueryEscape(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), int(value.size()));
  if (!escaped) return value;
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

std::string EncodeURL(std::string_view url) {
  // The authority (host, port, user) is left alone: an escape there would change the host asked
  // for, and libcurl reports a malformed one itself.
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t from = url.find_first_of("/?#", scheme_end + 3);
  if (from == std::string_view::npos) return std::string(url);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(url.substr(0, from));
  out.reserve(url.size());
  for (size_t i = from; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // An address that is already encoded stays as it is: "%20" is kept, not made "%2520".
    bool escape = c == '%' ? !(i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2])) : NeedsEscape(c);
    if (!escape) {
      out += char(c);
      continue;
    }
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

namespace transfer {

std::string Resolve(const std::string& base, const std::string& location) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return location;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return location;
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace transfer

}  // namespace http
