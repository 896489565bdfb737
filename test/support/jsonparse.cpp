// Test-only: the JSON reader of jsonparse.h.
#include "jsonparse.h"

namespace testjson {

nlohmann::json Parse(const std::string& text, bool allow_exceptions) {
  return nlohmann::json::parse(text, nullptr, allow_exceptions);
}

}  // namespace testjson
