// Tests of the option parser: value forms, parse outcomes and messages, and the option list layout.
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace {

// One input with its expected verdict. `value` is compared only on success and `error` only on
// failure, so the other one is just a filler in each row.
struct IntCase {
  const char* text;
  bool ok;
  int64_t value;      // when ok
  const char* error;  // when not ok
};

// The rows pair each limit with its neighbour: 9223372036854775807 passes and 9223372036854775808
// does not, while on the negative side 9223372036854775808 still passes. "08" fails because the
// leading zero selects base 8, and "0_7" passes because that zero is itself a digit.
TEST(FlagsParseInteger, AcceptsSignsBasesAndSeparators) {
  const IntCase cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"+7", true, 7, ""},
      {"-42", true, -42, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"0o17", true, 15, ""},
      {"0O17", true, 15, ""},
      {"017", true, 15, ""},
      {"-017", true, -15, ""},
      {"0b101", true, 5, ""},
      {"0B11", true, 3, ""},
      {"1_000", true, 1000, ""},
      {"0x_ff", true, 255, ""},
      {"0_7", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"-0x8000000000000000", true, INT64_MIN, ""},
      {"", false, 0, "parse error"},
      {"abc", false, 0, "parse error"},
      {"+", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"--1", false, 0, "parse error"},
      {"+-1", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1 ", false, 0, "parse error"},
      {"1.5", false, 0, "parse error"},
      {"12a", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"0x1g", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0b2", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"0x_", false, 0, "parse error"},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"18446744073709551616", false, 0, "value out of range"},
      {"0xFFFFFFFFFFFFFFFFF", false, 0, "value out of range"},
      // The overflow is noticed before the stray letter is reached.
      {"99999999999999999999x", false, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    // A start value that none of the rows expects, so that a write to the target on failure shows
    // up.
    int64_t got = 12345;
    std::string err;
    // A wrong verdict ends the test here, as it decides which of the checks below applies.
    ASSERT_EQ(flags::ParseInteger(c.text, &got, &err), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.value);
    } else {
      EXPECT_EQ(err, c.error);
      EXPECT_EQ(got, 12345) << "a failed parse must leave the target alone";
    }
  }
}

TEST(FlagsParseSwitch, TrueAndFalseForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected result, so a call that returns true without storing
    // anything is caught. The false forms below start from true for the same reason.
    bool b = false;
    EXPECT_TRUE(flags::ParseSwitch(t, &b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(flags::ParseSwitch(f, &b)) << f;
    EXPECT_FALSE(b) << f;
  }
  // Matching is exact: mixed case such as "tRUE", a leading space and everyday words such as "yes"
  // are all refused.
  for (const char* bad : {"", "yes", "no", "tRUE", "fAlse", "2", " true", "on"}) {
    bool b = false;
    EXPECT_FALSE(flags::ParseSwitch(bad, &b)) << bad;
  }
}

// A small option set like the program's: a switch, a text, an integer with a default.
struct Bound {
  bool v = false;
  bool h = false;
  std::string o;
  int64_t t = 0;
  flags::FlagSet fs;
  // The set keeps pointers to this object's own fields. A copied Bound would carry a set that
  // still writes into the original, so each row constructs its own instead.
  Bound() {
    flags::Switch(fs, &v, "v", false, "verbose");
    flags::Switch(fs, &h, "h", false, "help");
    flags::Text(fs, &o, "o", "", "output");
    flags::Integer(fs, &t, "t", 300, "timeout");
  }
};

// One argument list and the full state expected afterwards. The fields `v`, `o` and `t` are
// checked after errors as well: for "-v" followed by a bare "-t" the row expects `v` to be true,
// because the switch was stored before the failure. An untouched `t` reads 300, its declared
// default.
struct ParseCase {
  std::vector<std::string> args;
  flags::Outcome outcome;
  std::string message;
  bool v;
  std::string o;
  int64_t t;
  std::vector<std::string> rest;
};

// Covers the ways a value can be attached, the message for each kind of failure and the places
// where option reading stops. In the row "-o", "--" the two dashes are the value of -o and do not
// end the options, since a text option takes the next argument unseen.
TEST(FlagsParse, FormsMessagesAndStops) {
  using O = flags::Outcome;
  const ParseCase cases[] = {
      {{}, O::kOk, "", false, "", 300, {}},
      // Switches: alone they turn on, "=" takes the true and false forms, never a separate value.
      {{"-v"}, O::kOk, "", true, "", 300, {}},
      {{"--v"}, O::kOk, "", true, "", 300, {}},
      {{"-v=T"}, O::kOk, "", true, "", 300, {}},
      {{"-v", "-v=false"}, O::kOk, "", false, "", 300, {}},
      {{"-v", "false"}, O::kOk, "", true, "", 300, {"false"}},
      {{"-v=yes"}, O::kError, "invalid boolean value \"yes\" for -v: parse error", false, "", 300, {}},
      {{"-v="}, O::kError, "invalid boolean value \"\" for -v: parse error", false, "", 300, {}},
      // Texts and integers: "=" or the next argument, whatever it looks like; last one wins.
      {{"-o", "-v"}, O::kOk, "", false, "-v", 300, {}},
      {{"-o", "--"}, O::kOk, "", false, "--", 300, {}},
      {{"-o=a=b"}, O::kOk, "", false, "a=b", 300, {}},
      {{"--o", "x"}, O::kOk, "", false, "x", 300, {}},
      {{"-o", "a", "-o", "b"}, O::kOk, "", false, "b", 300, {}},
      {{"-o", "a", "-o="}, O::kOk, "", false, "", 300, {}},
      {{"-t", "0x10"}, O::kOk, "", false, "", 16, {}},
      {{"-t=-1"}, O::kOk, "", false, "", -1, {}},
      {{"-t", "-1"}, O::kOk, "", false, "", -1, {}},
      {{"-t", "100000"}, O::kOk, "", false, "", 100000, {}},
      {{"-o"}, O::kError, "flag needs an argument: -o", false, "", 300, {}},
      {{"-v", "-t"}, O::kError, "flag needs an argument: -t", true, "", 300, {}},
      {{"-t", "abc"}, O::kError, "invalid value \"abc\" for flag -t: parse error", false, "", 300, {}},
      {{"-t="}, O::kError, "invalid value \"\" for flag -t: parse error", false, "", 300, {}},
      {{"-t", "a\"b"}, O::kError, "invalid value \"a\\\"b\" for flag -t: parse error", false, "", 300, {}},
      {{"-t=9223372036854775808"}, O::kError, "invalid value \"9223372036854775808\" for flag -t: value out of range",
       false, "", 300, {}},
      // Names.
      {{"-x"}, O::kError, "flag provided but not defined: -x", false, "", 300, {}},
      {{"--x=1", "-y"}, O::kError, "flag provided but not defined: -x", false, "", 300, {}},
      {{"-V"}, O::kError, "flag provided but not defined: -V", false, "", 300, {}},
      {{"---v"}, O::kError, "bad flag syntax: ---v", false, "", 300, {}},
      {{"-=v"}, O::kError, "bad flag syntax: -=v", false, "", 300, {}},
      {{"--=v"}, O::kError, "bad flag syntax: --=v", false, "", 300, {}},
      {{"-="}, O::kError, "bad flag syntax: -=", false, "", 300, {}},
      {{"-help"}, O::kHelp, "", false, "", 300, {}},
      {{"--help"}, O::kHelp, "", false, "", 300, {}},
      {{"-help=1"}, O::kHelp, "", false, "", 300, {}},
      {{"-h"}, O::kOk, "", false, "", 300, {}},  // declared here, so an ordinary switch
      // Stops: a plain argument, a lone dash (both kept), "--" (consumed).
      {{"-o", "out", "in.apk", "-t", "5"}, O::kOk, "", false, "out", 300, {"in.apk", "-t", "5"}},
      {{"-", "-v"}, O::kOk, "", false, "", 300, {"-", "-v"}},
      {{"--", "-v"}, O::kOk, "", false, "", 300, {"-v"}},
      {{"-v", "--", "--"}, O::kOk, "", true, "", 300, {"--"}},
      {{"", "-v"}, O::kOk, "", false, "", 300, {"", "-v"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep empty arguments and those with spaces apart in the failure label.
    for (auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE("args: " + joined);
    Bound b;
    flags::Result r = flags::Parse(b.fs, c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(b.v, c.v);
    EXPECT_EQ(b.o, c.o);
    EXPECT_EQ(b.t, c.t);
    // `rest` is compared only when parsing succeeded. Parse fills it after help and errors too, so
    // the empty lists in those rows say nothing about its content.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(r.rest, c.rest);
    }
  }
}

// Each value taken is located in the argument list, so that the caller can find its bytes there.
TEST(FlagsParse, LocatesEachValueTaken) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> where;  // name@arg+offset per value, in order
  };
  // Offsets count from the start of the argument, dashes included: in "--o=x" two dashes, the name
  // and "=" come before the value, hence 4. A value that is an argument of its own has offset 0.
  // The last row expects nothing, because "-v=x" fails before -o is read.
  const Case cases[] = {
      {{"-o", "x"}, {"o@1+0"}},
      {{"-o=x"}, {"o@0+3"}},
      {{"--o=x", "-t", "5"}, {"o@0+4", "t@2+0"}},
      {{"-v", "-o", "-t", "-t=1"}, {"o@2+0", "t@3+3"}},  // "-t" was taken as -o's value
      {{"-o", "a", "-o", "b"}, {"o@1+0", "o@3+0"}},
      {{"--", "-o", "x"}, {}},
      {{"in", "-o", "x"}, {}},
      {{"-v=x", "-o", "y"}, {}},
  };
  for (const auto& c : cases) {
    Bound b;
    flags::Result r = flags::Parse(b.fs, c.args);
    std::vector<std::string> where;
    // Flattens each record into one string, so that order, count and position are compared
    // together and a mismatch prints readably.
    for (const auto& v : r.values) where.push_back(v.name + "@" + std::to_string(v.arg) + "+" + std::to_string(v.offset));
    EXPECT_EQ(where, c.where) << c.args.size() << " arguments, first " << (c.args.empty() ? "" : c.args[0]);
  }
}

// Each default differs from what its variable held before, so a declaration that failed to store
// it would be noticed.
TEST(FlagsDeclare, StoresDefaults) {
  bool b = false;
  std::string s;
  int64_t n = 0;
  flags::FlagSet fs;
  flags::Switch(fs, &b, "on", true, "");
  flags::Text(fs, &s, "s", "dflt", "");
  flags::Integer(fs, &n, "n", -5, "");
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(n, -5);
  // Must hold before the elements are indexed below; otherwise the test ends here.
  ASSERT_EQ(fs.flags.size(), 3u);
  EXPECT_EQ(fs.flags[0].def_text, "true");
  EXPECT_EQ(fs.flags[2].def_text, "-5");
}

// The options are declared out of order so that the sorting shows. Between them they cover a
// back-quoted value word, a line break inside the help, defaults that are printed and defaults
// that are left out because they are empty, zero or false.
TEST(FlagsDefaults, SortedEntriesWithValueWordsAndDefaults) {
  bool V = false, direct = false, on = false;
  std::string url, lib, akey;
  int64_t t = 0, config = 0;
  flags::FlagSet fs;
  flags::Text(fs, &url, "url", "https://a.example", "server address");
  flags::Integer(fs, &t, "t", 300, "max wait");
  flags::Switch(fs, &V, "V", false, "client version");
  flags::Text(fs, &lib, "lib", "", "protect `so` files");
  flags::Integer(fs, &config, "config", 0, "config id");
  flags::Switch(fs, &direct, "direct", false, "download direct");
  flags::Text(fs, &akey, "akey", "", "two\nlines");
  flags::Switch(fs, &on, "x", true, "on by default");
  // "  -V" is four characters long, so its help follows on the same line after a tab; "  -direct"
  // is longer and moves its help below. Of the printed defaults only the text one is quoted.
  EXPECT_EQ(flags::Defaults(fs),
            "  -V\tclient version\n"
            "  -akey string\n    \ttwo\n    \tlines\n"
            "  -config int\n    \tconfig id\n"
            "  -direct\n    \tdownload direct\n"
            "  -lib so\n    \tprotect so files\n"
            "  -t int\n    \tmax wait (default 300)\n"
            "  -url string\n    \tserver address (default \"https://a.example\")\n"
            "  -x\ton by default (default true)\n");
}

}  // namespace
