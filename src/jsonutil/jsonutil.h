// The JSON rules of the service's bodies: the exact encoder of a text object and the lenient
// decoding rules of replies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsonutil {

/// A decoded reply; members keep the order in which the service sent them.
using Json = nlohmann::ordered_json;

/// A compact object of text members, keys sorted by bytes, with "<", ">", "&", U+2028, U+2029
/// and invalid UTF-8 escaped, followed by one line feed.
std::string EncodeTextMap(const std::map<std::string, std::string>& members);
/// One text as a JSON string literal under the same escaping rules.
std::string EncodeString(std::string_view text);

/// Parses a reply body into a DOM; invalid UTF-8 inside strings reads as U+FFFD.
bool Parse(std::string_view body, Json* out, std::string* err);

/// Parses a reply that must be an object; a literal null reads as an empty object.
bool ParseObject(std::string_view body, Json* out, std::string* err);

/// The member of `obj` whose key matches `key` ignoring letter case; the last one wins.
/// nullptr when absent.
const Json* Find(const Json& obj, std::string_view key);
/// Reads a text member: absent or null leaves `out`; another type fails with `err`.
bool GetString(const Json& obj, std::string_view key, std::string* out, std::string* err);
/// Reads a signed 64-bit whole number member by the same rules.
bool GetInt(const Json& obj, std::string_view key, int64_t* out, std::string* err);
/// Reads a boolean member by the same rules.
bool GetBool(const Json& obj, std::string_view key, bool* out, std::string* err);

}  // namespace jsonutil
