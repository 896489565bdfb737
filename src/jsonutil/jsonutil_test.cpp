// Tests of the exact encoder and of the lenient reply decoding rules.
#include "jsonutil/jsonutil.h"

#include <gtest/gtest.h>

#include "jsonparse.h"

namespace jsonutil {
namespace {

TEST(JsonUtilEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Expected texts in raw literals show the escapes just as they are written out. The input with
  // control characters carries its length, because a plain literal would end at the leading zero
  // byte. The neighbour case E2 80 A7 guards the bit mask in AppendEscaped, and the rejected
  // sequences must give one replacement for each byte, not one for each sequence.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character for JSON
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"/'", R"("/'")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // the neighbour of U+2028 stays as it is
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // cut-off sequence: one per byte
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},            // U+10FFFF itself
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // PrintToString makes control characters and stray bytes readable in the failure message.
    EXPECT_EQ(EncodeString(c.in), c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonUtilEncode, TextMapLayout) {
  // Even an empty map ends with the line feed, which is part of the encoded body.
  EXPECT_EQ(EncodeTextMap({}), "{}\n");
  // The order given here does not matter, as the map sorts by byte: "Z" (0x5A) comes before "a"
  // (0x61), "shellType" before "shellVersion" because "T" is below "V", and 0xC3 comes last.
  std::map<std::string, std::string> m = {
      {"timestamp", "1700000000"}, {"akey", "A<1>"}, {"shellVersion", ""},
      {"md5", "d41d8cd98f00b204e9800998ecf8427e"}, {"lib", "x&y"}, {"sign", "s"},
      {"shellType", "\xc3\xa9"}, {"Zed", "upper case sorts first"}, {"\xc3\xa9t\xc3\xa9", "high bytes last"},
  };
  EXPECT_EQ(EncodeTextMap(m),
            "{\"Zed\":\"upper case sorts first\",\"akey\":\"A\\u003c1\\u003e\",\"lib\":\"x\\u0026y\","
            "\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\",\"shellType\":\"\xc3\xa9\",\"shellVersion\":\"\","
            "\"sign\":\"s\",\"timestamp\":\"1700000000\",\"\xc3\xa9t\xc3\xa9\":\"high bytes last\"}\n");
}

TEST(JsonUtilEncode, RoundTripThroughParser) {
  std::map<std::string, std::string> m = {
      {"k\"q", "v\\w"}, {"ctl", std::string("\x00\x1f\n\t", 4)}, {"html", "<>&"},
      {"utf8", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"}, {"sep", "\xe2\x80\xa8\xe2\x80\xa9"},
  };
  nlohmann::json doc = testjson::Parse(EncodeTextMap(m));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), m.size());
  for (const auto& [k, v] : m) EXPECT_EQ(doc.at(k).get<std::string>(), v) << k;
}

TEST(JsonUtilParse, AcceptsAndRejects) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Parse accepts a bare null because it takes any JSON value; insisting on an object is left to
  // ParseObject. The stray byte in the last row becomes U+FFFD first, and the parser then rejects
  // that character outside a string.
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \n{\"a\":[1,2,{}]}\r\n\t", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":1)", false},
      {"<html>502</html>", false},
      {"{\"a\":\"x\ny\"}", false},  // raw control character inside a string
      {"\xff{}", false},             // a stray byte outside strings is still no JSON
  };
  for (const Case& c : cases) {
    Json doc;
    std::string err;
    EXPECT_EQ(Parse(c.body, &doc, &err), c.ok) << testing::PrintToString(c.body) << " " << err;
    // An error text must say something, stay on one line and be free of the library's tag.
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      EXPECT_EQ(err.find('\n'), std::string::npos) << err;
      EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
    }
  }
}

TEST(JsonUtilParse, BadUnicodeReadsAsReplacementCharacter) {
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    std::string body;
    std::string want;
  };
  // The literal in the first row is split because "b" is a hex digit and would otherwise be read
  // as part of \xff. In the row with three halves, the first is replaced alone and the rest decode
  // to U+10000. The last row checks that an escaped quote does not end the string: if it did, the
  // lone half after it would reach the parser unrepaired.
  const Case cases[] = {
      {"{\"m\":\"a\xff" "b\"}", "a" + kFffd + "b"},
      {"{\"m\":\"\xe2\x82\"}", kFffd + kFffd},
      {"{\"m\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {R"({"m":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},  // a proper pair
      {R"({"m":"x\ud800y"})", "x" + kFffd + "y"},       // lone high half
      {R"({"m":"\udc00"})", kFffd},                     // lone low half
      {R"({"m":"\ud800\ud800\udc00"})", kFffd + "\xf0\x90\x80\x80"},
      {R"({"m":"\\ud800"})", "\\ud800"},  // an escaped backslash, then plain text
      {R"({"m":"\"\ud800"})", "\"" + kFffd},
  };
  for (const Case& c : cases) {
    Json doc;
    std::string err;
    ASSERT_TRUE(Parse(c.body, &doc, &err)) << testing::PrintToString(c.body) << " " << err;
    std::string m;
    ASSERT_TRUE(GetString(doc, "m", &m, &err)) << err;
    EXPECT_EQ(m, c.want) << testing::PrintToString(c.body);
  }
}

// EXPECT_TRUE is used because the ASSERT macros need a function that returns void. After a failed
// parse the caller therefore goes on with a null document.
Json MustParse(std::string_view body) {
  Json doc;
  std::string err;
  EXPECT_TRUE(Parse(body, &doc, &err)) << err;
  return doc;
}

TEST(JsonUtilDecode, FindIgnoresLetterCase) {
  // Folding covers letter case only, so the underscore keeps "TaskID" and "task_id" apart.
  Json doc = MustParse(R"({"TaskID":"a","other":1,"task_id":"b"})");
  const Json* v = Find(doc, "taskid");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, "a");
  EXPECT_EQ(Find(doc, "TASK_ID")->get<std::string>(), "b");
  // The whole key has to match: neither a shorter nor a longer name finds "TaskID".
  EXPECT_EQ(Find(doc, "task"), nullptr);
  EXPECT_EQ(Find(doc, "taskidx"), nullptr);
  // The temporary document lives until the end of the full expression, so the pointer may be used
  // inside the macro but must not be stored.
  EXPECT_EQ(Find(MustParse("[1]"), "a"), nullptr);
  // Only ASCII letters fold: a Kelvin sign is no "k".
  EXPECT_EQ(Find(MustParse(R"({"\u212aey":1})"), "key"), nullptr);
  // Duplicates of one exact key: the later one counts.
  EXPECT_EQ(*Find(MustParse(R"({"msg":"first","msg":"second"})"), "msg"), "second");
}

TEST(JsonUtilDecode, AbsentAndNullLeaveValues) {
  // "null" as a whole document is a record with nothing in it.
  for (const char* body : {R"({"s":null,"i":null,"b":null})", R"({"other":1})", "null"}) {
    Json doc = MustParse(body);
    // None of these presets is what an empty string, 0 or false would leave behind, so a getter
    // that resets its output is caught.
    std::string s = "keep", err;
    int64_t i = 7;
    bool b = true;
    EXPECT_TRUE(GetString(doc, "s", &s, &err)) << body;
    EXPECT_TRUE(GetInt(doc, "i", &i, &err)) << body;
    EXPECT_TRUE(GetBool(doc, "b", &b, &err)) << body;
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(b);
  }
}

TEST(JsonUtilDecode, ReadsValuesOfTheRightType) {
  // The two limits take different branches of GetInt: the maximum is stored as unsigned, the
  // minimum as signed. "Message" and "SUCCESS" are read below in lower case, which runs the
  // getters through the case-insensitive search.
  Json doc = MustParse(
      R"({"Message":"hi","code":-12,"stime":1700000000123,"max":9223372036854775807,)"
      R"("min":-9223372036854775808,"zero":-0,"SUCCESS":true,"no":false})");
  std::string err, s;
  // Reusing one variable makes each read prove itself: the 0 expected for "zero" has to replace
  // the minimum left by the read before it.
  int64_t i = 0;
  bool b = false;
  ASSERT_TRUE(GetString(doc, "message", &s, &err)) << err;
  EXPECT_EQ(s, "hi");
  ASSERT_TRUE(GetInt(doc, "code", &i, &err)) << err;
  EXPECT_EQ(i, -12);
  ASSERT_TRUE(GetInt(doc, "stime", &i, &err)) << err;
  EXPECT_EQ(i, 1700000000123);
  ASSERT_TRUE(GetInt(doc, "max", &i, &err)) << err;
  EXPECT_EQ(i, INT64_MAX);
  ASSERT_TRUE(GetInt(doc, "min", &i, &err)) << err;
  EXPECT_EQ(i, INT64_MIN);
  ASSERT_TRUE(GetInt(doc, "zero", &i, &err)) << err;
  EXPECT_EQ(i, 0);
  ASSERT_TRUE(GetBool(doc, "success", &b, &err)) << err;
  EXPECT_TRUE(b);
  ASSERT_TRUE(GetBool(doc, "no", &b, &err)) << err;
  EXPECT_FALSE(b);
}

TEST(JsonUtilDecode, WrongTypesFail) {
  // Selects the getter that a row is run through.
  enum Kind { kString, kInt, kBool };
  struct Case {
    std::string body;
    Kind kind;
    std::string want_err;
  };
  // The expected text is only a prefix. For -9223372036854775809 it stops after "number", because
  // a value below the 64-bit range is held as floating point and not printed with its original
  // digits. The last two rows have no object at the root, so the message comes from Lookup and
  // names no field.
  const Case cases[] = {
      {R"({"message":5})", kString, "json: cannot unmarshal number into field message of type string"},
      {R"({"message":true})", kString, "json: cannot unmarshal bool into field message of type string"},
      {R"({"message":["x"]})", kString, "json: cannot unmarshal array into field message of type string"},
      {R"({"message":{}})", kString, "json: cannot unmarshal object into field message of type string"},
      {R"({"message":"5"})", kInt, "json: cannot unmarshal string into field message of type int64"},
      {R"({"message":1.5})", kInt, "json: cannot unmarshal number 1.5 into field message of type int64"},
      {R"({"message":1e2})", kInt, "json: cannot unmarshal number 100.0 into field message of type int64"},
      {R"({"message":2.0})", kInt, "json: cannot unmarshal number 2.0 into field message of type int64"},
      {R"({"message":9223372036854775808})", kInt,
       "json: cannot unmarshal number 9223372036854775808 into field message of type int64"},
      {R"({"message":-9223372036854775809})", kInt, "json: cannot unmarshal number"},
      {R"({"message":"true"})", kBool, "json: cannot unmarshal string into field message of type bool"},
      {R"({"message":1})", kBool, "json: cannot unmarshal number into field message of type bool"},
      {R"("text")", kString, "json: cannot unmarshal string into an object"},
      {R"([1])", kInt, "json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    Json doc = MustParse(c.body);
    std::string err, s = "keep";
    int64_t i = 3;
    // `ok` starts as true, so a kind without a branch in the switch would fail the check below.
    bool b = true, ok = true;
    switch (c.kind) {
      case kString: ok = GetString(doc, "message", &s, &err); break;
      case kInt: ok = GetInt(doc, "message", &i, &err); break;
      case kBool: ok = GetBool(doc, "message", &b, &err); break;
    }
    EXPECT_FALSE(ok) << c.body;
    // Finding the text at position 0 means that the message starts with it.
    EXPECT_EQ(err.rfind(c.want_err, 0), 0u) << c.body << " gave: " << err;
    // A failed read must leave the caller's value alone; the two variables not passed to the
    // getter simply keep their presets.
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 3);
    EXPECT_TRUE(b);
  }
}

}  // namespace
}  // namespace jsonutil
