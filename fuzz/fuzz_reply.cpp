// Decoding of service replies on arbitrary bytes: the upload/key package envelope and the
// status/cached-lookup envelope. A decode either fails with a message or gives records whose
// texts are well-formed UTF-8 (stray bytes read as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"
#include "fuzz_check.h"
#include "jsonutil/jsonutil.h"

using fuzzcheck::Check;
using fuzzcheck::ValidUtf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  api::ApkServerResponse apk;
  std::string err;
  if (api::DecodeApkServerResponse(body, &apk, &err)) {
    Check(ValidUtf8(apk.Rid) && ValidUtf8(apk.Message), "upload reply texts are UTF-8");
    for (const auto& [k, v] : apk.Data) Check(ValidUtf8(k) && ValidUtf8(v), "upload reply data is UTF-8");
  } else {
    Check(!err.empty(), "failed upload decode without a message");
  }

  api::PackResponse pack;
  err.clear();
  if (api::DecodePackResponse(body, &pack, &err)) {
    const api::PackData& d = pack.Data;
    Check(ValidUtf8(pack.Rid) && ValidUtf8(pack.Message), "pack reply texts are UTF-8");
    Check(ValidUtf8(api::ToText(d)), "pack data texts are UTF-8");
  } else {
    Check(!err.empty(), "failed pack decode without a message");
  }

  jsonutil::Json doc;
  err.clear();
  if (jsonutil::Parse(body, &doc, &err)) {
    std::string s;
    int64_t i = 0;
    bool b = false;
    jsonutil::GetString(doc, "message", &s, &err);
    jsonutil::GetInt(doc, "status", &i, &err);
    jsonutil::GetBool(doc, "success", &b, &err);
  } else {
    Check(!err.empty() && err.find('\n') == std::string::npos, "parse error is one non-empty line");
  }

  jsonutil::Json obj;
  err.clear();
  if (jsonutil::ParseObject(body, &obj, &err)) Check(obj.is_object(), "ParseObject gave a non-object");
  else Check(!err.empty(), "failed ParseObject without a message");
  return 0;
}
