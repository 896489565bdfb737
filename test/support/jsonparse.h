// Test-only: JSON text read into a document by one file of the test support library. The
// library's parser is a large template that every file calling it would compile again.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testjson {

/// `text` as a JSON document; throws nlohmann::json::parse_error when it is not JSON, unless
/// `allow_exceptions` is false, in which case that gives a discarded value.
nlohmann::json Parse(const std::string& text, bool allow_exceptions = true);

}  // namespace testjson
