// The cached-lookup body for seven arbitrary values, and single encoded texts: the result is
// valid JSON that reads back to the same values (stray bytes as U+FFFD, one per byte), ends
// in exactly one line feed and holds no raw "<", ">", "&", U+2028 or U+2029.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "fuzz_check.h"
#include "jsonutil/jsonutil.h"

using fuzzcheck::Check;

namespace {

void CheckNoRawSpecials(const std::string& out) {
  Check(out.find_first_of("<>&") == std::string::npos, "raw <, > or & in the output");
  Check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
        "raw U+2028 or U+2029 in the output");
  for (unsigned char c : out) Check(c >= 0x20 || c == '\n', "raw control byte in the output");
  Check(fuzzcheck::ValidUtf8(out), "output is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kKeys[] = {"akey", "lib", "md5", "shellType", "shellVersion", "sign", "timestamp"};
  std::vector<std::string> v;
  for (int k = 0; k < 7; ++k) v.push_back(k < 6 ? in.ConsumeRandomLengthString(256) : in.ConsumeRemainingBytesAsString());

  const std::string body = api::CachedLookupBody(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  Check(body.size() >= 2 && body.back() == '\n' && body[body.size() - 2] == '}', "body must end in }\\n");
  Check(body.find('\n') == body.size() - 1, "exactly one line feed");
  Check(body.rfind("{\"akey\":\"", 0) == 0, "body must open with the first key");
  CheckNoRawSpecials(body.substr(0, body.size() - 1));

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    Check(false, e.what());
  }
  Check(doc.is_object() && doc.size() == 7, "seven members");
  // Members in the order of the sorted keys, which is the byte order of the body.
  size_t last = 0;
  for (int k = 0; k < 7; ++k) {
    const std::string quoted = std::string("\"") + kKeys[k] + "\":";
    size_t at = body.find(quoted);
    Check(at != std::string::npos && at >= last, "keys out of order");
    last = at;
    Check(doc.contains(kKeys[k]) && doc[kKeys[k]].is_string(), "member missing or not a string");
    Check(doc[kKeys[k]].get<std::string>() == fuzzcheck::ReplaceInvalid(v[k]), "value did not read back");
  }

  // One text alone: a JSON string literal reading back the same way.
  const std::string lit = jsonutil::EncodeString(v[0]);
  CheckNoRawSpecials(lit);
  try {
    Check(nlohmann::json::parse(lit).get<std::string>() == fuzzcheck::ReplaceInvalid(v[0]), "literal round trip");
  } catch (const nlohmann::json::exception& e) {
    Check(false, e.what());
  }

  // A map with arbitrary keys still gives one object line; keys that differ only in stray
  // bytes may merge when read back, so only the shape is checked here.
  const std::string map = jsonutil::EncodeTextMap({{v[1], v[2]}, {v[3], v[4]}});
  Check(map.back() == '\n' && map.find('\n') == map.size() - 1, "map: exactly one line feed");
  try {
    Check(nlohmann::json::parse(map).is_object(), "map is not an object");
  } catch (const nlohmann::json::exception& e) {
    Check(false, e.what());
  }
  return 0;
}
