// The exact JSON encoder and the lenient reply decoding rules.
#include "jsonutil/jsonutil.h"

#include <cstdio>
#include <limits>

#include "utils/utils.h"

namespace jsonutil {

namespace {

void AppendEscaped(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that begins no valid sequence. A length of 3 means both
      // following bytes exist, so the test below may read them; its mask 0xFE drops the lowest
      // bit, so that E2 80 A8 and E2 80 A9 both match.
      size_t n = utils::Utf8SeqLen(s, i);
      if (n == 0) {
        // Each stray byte reads as one replacement character.
        out->append("\\ufffd");
        // Skipping one byte only lets the next be judged by itself: E2 82 "z" gives two
        // replacements and keeps the "z".
        i++;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript source.
        out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out->append("\\u00" + utils::Hex(s.substr(i, 1)));
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out->push_back('"');
}

// Reads four hex digits at `i`, the highest first: "d83d" gives 0xD83D. `value` is written only on
// success, so callers must test the result before using it.
bool IsHex4(std::string_view s, size_t i, unsigned* value) {
  if (i + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return false;
  }
  *value = v;
  return true;
}

/// A copy of `body` that the strict parser accepts wherever the service's lenient decoder
/// would: every byte outside valid UTF-8 becomes U+FFFD, and so does a \u escape of a
/// surrogate that is not half of a proper pair. Everything else is left for the parser.
std::string Sanitize(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  // A backslash has meaning only inside a string, so the quotes are tracked; elsewhere ASCII is
  // copied as it is and the parser decides.
  bool in_string = false;
  size_t i = 0;
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      size_t n = utils::Utf8SeqLen(body, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        i++;
      } else {
        out.append(body.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    // A backslash before a byte of 0x80 or more, or at the very end, is copied alone below, so
    // that the next round still checks the byte after it as UTF-8.
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) < 0x80) {
      unsigned u1;
      if (body[i + 1] == 'u' && IsHex4(body, i + 2, &u1) && u1 >= 0xD800 && u1 <= 0xDFFF) {
        unsigned u2;
        bool pair = u1 <= 0xDBFF && i + 7 < body.size() && body[i + 6] == '\\' &&
                    body[i + 7] == 'u' && IsHex4(body, i + 8, &u2) && u2 >= 0xDC00 && u2 <= 0xDFFF;
        if (pair) {
          out.append(body.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      // Any other escape: copy both bytes so an escaped quote does not end the string.
      out.append(body.substr(i, 2));
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    i++;
  }
  return out;
}

/// The JSON kind of a value as the error texts name it.
const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// `with_value` adds the number as parsed, not as sent: 1e2 is shown as 100.0.
std::string TypeError(const Json& v, std::string_view key, const char* type,
                      bool with_value = false) {
  std::string kind = KindName(v);
  if (with_value) kind += " " + v.dump();
  return "json: cannot unmarshal " + kind + " into field " + std::string(key) + " of type " + type;
}

/// The member for a record field, or nullptr when it is absent or null. False with `err` when
/// `obj` is neither an object nor null, since then no field can be read from it.
bool Lookup(const Json& obj, std::string_view key, const Json** found,
            std::string* err) {
  *found = nullptr;
  if (obj.is_null()) return true;
  if (!obj.is_object()) {
    *err = std::string("json: cannot unmarshal ") + KindName(obj) + " into an object";
    return false;
  }
  // A null member counts as absent. As Find returns the last match, a later null also hides an
  // earlier value under the same name.
  const Json* v = Find(obj, key);
  if (v != nullptr && !v->is_null()) *found = v;
  return true;
}

}  // namespace

std::string EncodeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendEscaped(&out, text);
  return out;
}

std::string EncodeTextMap(const std::map<std::string, std::string>& members) {
  // std::map orders std::string keys like memcmp, that is by unsigned bytes.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendEscaped(&out, key);
    out.push_back(':');
    AppendEscaped(&out, value);
  }
  out.append("}\n");
  return out;
}

// On failure `out` keeps its former value, since the assignment happens only after a complete
// parse.
bool Parse(std::string_view body, Json* out, std::string* err) {
  std::string clean = Sanitize(body);
  try {
    *out = Json::parse(clean);
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep one line.
    std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (what.rfind("[json.exception.", 0) == 0) {
      size_t tag_end = what.find("] ");
      if (tag_end != std::string::npos) what.erase(0, tag_end + 2);
    }
    for (char& c : what) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    *err = "json: " + what;
    return false;
  }
  return true;
}

// When the value is of another kind, `out` already holds it although the result is false.
bool ParseObject(std::string_view body, Json* out, std::string* err) {
  if (!Parse(body, out, err)) return false;
  if (out->is_null()) *out = Json::object();
  if (!out->is_object()) {
    *err = std::string("json: cannot unmarshal ") + KindName(*out) + " into a reply object";
    return false;
  }
  return true;
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  // The loop runs to the end on purpose: a later match replaces an earlier one, even if the
  // earlier key had the exact spelling. With "id":1 and then "ID":2, looking for "id" gives 2.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utils::EqualFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

bool GetString(const Json& obj, std::string_view key, std::string* out, std::string* err) {
  const Json* v;
  if (!Lookup(obj, key, &v, err)) return false;
  if (v == nullptr) return true;
  if (!v->is_string()) {
    *err = TypeError(*v, key, "string");
    return false;
  }
  *out = v->get_ref<const std::string&>();
  return true;
}

bool GetInt(const Json& obj, std::string_view key, int64_t* out, std::string* err) {
  const Json* v;
  if (!Lookup(obj, key, &v, err)) return false;
  if (v == nullptr) return true;
  // The parser stores numbers without a minus sign as unsigned, and is_number_integer is true for
  // those too; the second test leaves only the signed ones here.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it falls
    // through to the error. So do fractions, even 2.0, and numbers beyond 64 bits, which are
    // parsed as floating point.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return true;
    }
  }
  *err = TypeError(*v, key, "int64", v->is_number());
  return false;
}

bool GetBool(const Json& obj, std::string_view key, bool* out, std::string* err) {
  const Json* v;
  if (!Lookup(obj, key, &v, err)) return false;
  if (v == nullptr) return true;
  if (!v->is_boolean()) {
    *err = TypeError(*v, key, "bool");
    return false;
  }
  *out = v->get<bool>();
  return true;
}

}  // namespace jsonutil
