// The service's requests: address, method, fields and time limit of each exchange.
#include "api/api.h"
#include "jsonutil/jsonutil.h"

namespace api {

namespace {

// A form post to `url` under `content_type`, limited by `timeout` seconds when positive.
http::Request FormPost(const std::string& url, int64_t timeout, const std::string& content_type) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back("Content-Type: " + content_type);
  req.timeout_seconds = timeout > 0 ? long(timeout) : 0;
  return req;
}

// The signed text fields that the upload and the key package request share, in their order.
Fields SignedFields(const options::Options& E, const std::string& sign, const std::string& timestamp) {
  return {{"type", E.Type}, {"lib", E.Lib},   {"akey", E.Akey}, {"timestamp", timestamp},
          {"sign", sign},   {"shellVersion", E.Shell}};
}

}  // namespace

std::string CachedLookupBody(const std::string& akey, const std::string& lib, const std::string& md5,
                             const std::string& shell_type, const std::string& shell_version, const std::string& sign,
                             const std::string& timestamp) {
  return jsonutil::EncodeTextMap({{"akey", akey},
                                  {"lib", lib},
                                  {"md5", md5},
                                  {"shellType", shell_type},
                                  {"shellVersion", shell_version},
                                  {"sign", sign},
                                  {"timestamp", timestamp}});
}

http::Request CachedLookup(const std::string& base, std::string_view body) {
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/v5/apk/cached";
  req.headers.push_back("Content-Type: application/json");
  req.body = body;
  req.timeout_seconds = 0;  // the lookup waits as long as the service takes
  return req;
}

http::Request Upload(const std::string& base, const std::string& run_tag, int64_t timeout,
                     const std::string& content_type) {
  return FormPost(base + "/api/v5/apk?Q=" + run_tag, timeout, content_type);
}

Fields UploadFields(const options::Options& E, const std::string& sign, const std::string& timestamp) {
  Fields f = SignedFields(E, sign, timestamp);
  f.emplace_back("configID", std::to_string(E.ConfigID));
  return f;
}

http::Request KeyPackage(const std::string& base, const std::string& run_tag, int64_t timeout,
                         const std::string& content_type, std::string_view body) {
  http::Request req = FormPost(base + "/api/v5/apk/genkey?Q=" + run_tag, timeout, content_type);
  req.body = body;
  return req;
}

Fields KeyPackageFields(const options::Options& E, const std::string& sign, const std::string& timestamp) {
  return SignedFields(E, sign, timestamp);
}

http::Request StatusQuery(const std::string& base, const std::string& task_id, const std::string& akey) {
  http::Request req;
  req.url = base + "/api/v5/apk/status?task_id=" + http::QueryEscape(task_id) + "&akey=" + http::QueryEscape(akey);
  req.timeout_seconds = kStatusTimeout;
  return req;
}

http::Request Download(const std::string& url) {
  http::Request req;
  // The address comes from a reply; a space in a file name would otherwise fail the request
  // as a malformed address.
  req.url = http::EncodeURL(url);
  req.timeout_seconds = kDownloadTimeout;
  req.stall_seconds = kStallSeconds;
  return req;
}

}  // namespace api
