/*
 * Declares command-line options bound to the caller's variables, parses an argument list into them
 * and renders the option list for the usage text. Declaring an option stores its default in the
 * target at once and appends a record to the set, so this must come before Parse, which looks
 * names up there and writes through the stored pointers. Parse stores values as it goes: options
 * ahead of a failing one keep their new values. ParseInteger takes off the sign and leaves base
 * and digits to ParseUnsigned. Defaults works from the recorded default texts and does not look at
 * the targets.
 */
#include "flags/flags.h"

#include <algorithm>
#include <limits>

#include "clientlog/log.h"
#include "utils/utils.h"

namespace flags {

namespace {

using utils::LowerAscii;

// Parse casts `target` by `kind` alone, so the two must agree, and the variable must outlive all
// parsing with this set.
void Declare(FlagSet& fs, const std::string& name, Kind kind, const std::string& help, const std::string& def_text,
             void* target) {
  fs.flags.push_back(Flag{name, kind, help, def_text, target});
}

// The first match wins, so a second option declared under the same name is not reached. The
// pointer leads into the vector and is good only until another option is declared.
Flag* Find(FlagSet& fs, const std::string& name) {
  for (auto& f : fs.flags)
    if (f.name == name) return &f;
  return nullptr;
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_ff" passes, while "_1" fails at its first character.
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// The unsigned part of an integer: base from the prefix, digits checked one by one. An overflow
// is reported as soon as it happens, before any later character is looked at.
NumErr ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.empty()) return NumErr::kSyntax;
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls through to octal, where 'x'
    // has the digit value 33 and is a syntax error.
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing for the loop below, so the result stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162: ten
  // times that is 18446744073709551620, above the maximum of 18446744073709551615.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = uint64_t(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = uint64_t(LowerAscii(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) {
      *out = max;
      return NumErr::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product fits, but the sum can still wrap. For "18446744073709551616" the last step has n
    // = 18446744073709551610 and d = 6, which gives 0, less than n.
    if (n1 < n) {
      *out = max;
      return NumErr::kRange;
    }
    n = n1;
  }
  // Checked on the text with its prefix, since an underscore may follow "0x" directly. This comes
  // after the loop, so an overflowing number reports its range error even when its underscores are
  // misplaced.
  if (underscores && !UnderscoresOK(whole)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

std::string InvalidValue(const std::string& value, const std::string& name, const std::string& why) {
  return "invalid value " + clientlog::Quote(value) + " for flag -" + name + ": " + why;
}

// The word after the option name in the option list and the help text as printed: a
// back-quoted word names the value (quotes dropped), otherwise the kind does.
void ValueWordAndHelp(const Flag& f, std::string* word, std::string* help) {
  *help = f.help;
  auto i = f.help.find('`');
  // A back-quote without a partner is left in the help as it stands, and the kind then supplies
  // the word.
  if (i != std::string::npos) {
    auto j = f.help.find('`', i + 1);
    if (j != std::string::npos) {
      *word = f.help.substr(i + 1, j - i - 1);
      *help = f.help.substr(0, i) + *word + f.help.substr(j + 1);
      return;
    }
  }
  switch (f.kind) {
    case Kind::Switch: *word = ""; break;
    case Kind::Text: *word = "string"; break;
    case Kind::Integer: *word = "int"; break;
  }
}

// Decides whether Defaults leaves out the "(default ...)" note. It compares the text recorded at
// declaration, so "0" matches what std::to_string made of a zero default.
bool IsZeroDefault(const Flag& f) {
  switch (f.kind) {
    case Kind::Switch: return f.def_text == "false";
    case Kind::Text: return f.def_text.empty();
    case Kind::Integer: return f.def_text == "0";
  }
  return true;
}

}  // namespace

void Switch(FlagSet& fs, bool* target, const std::string& name, bool def, const std::string& help) {
  *target = def;
  Declare(fs, name, Kind::Switch, help, def ? "true" : "false", target);
}

void Text(FlagSet& fs, std::string* target, const std::string& name, const std::string& def,
          const std::string& help) {
  *target = def;
  Declare(fs, name, Kind::Text, help, def, target);
}

void Integer(FlagSet& fs, int64_t* target, const std::string& name, int64_t def, const std::string& help) {
  *target = def;
  Declare(fs, name, Kind::Integer, help, std::to_string(def), target);
}

bool ParseInteger(const std::string& text, int64_t* out, std::string* err) {
  if (text.empty()) {
    *err = "parse error";
    return false;
  }
  std::string_view s = text;
  bool neg = false;
  // Only one sign is taken off. In "--1" the second dash reaches ParseUnsigned, which rejects it
  // as a non-digit.
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumErr e = ParseUnsigned(s, &un);
  if (e == NumErr::kSyntax) {
    *err = "parse error";
    return false;
  }
  const uint64_t cutoff = uint64_t(1) << 63;
  // The negative side reaches one further: with un equal to 2^63, "-9223372036854775808" passes
  // and the same digits without the dash are out of range.
  if (e == NumErr::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    *err = "value out of range";
    return false;
  }
  // Negating in unsigned arithmetic keeps -2^63 exact.
  *out = neg ? int64_t(~un + 1) : int64_t(un);
  return true;
}

bool ParseSwitch(const std::string& text, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (text == t) return *out = true, true;
  for (const char* f : kFalse)
    if (text == f) return *out = false, true;
  return false;
}

Result Parse(FlagSet& fs, const std::vector<std::string>& args) {
  Result r;
  size_t i = 0;
  // `i` is captured by reference, so `rest` begins wherever parsing stood. After bad syntax it
  // still includes the offending argument; later failures come after `i` has moved past it.
  auto fail = [&](std::string message) {
    r.outcome = Outcome::kError;
    r.message = std::move(message);
    r.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A plain argument or a lone "-" ends the options and stays in `rest`.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    ValueAt at{"", i - 1, 0};
    // Splits at the first "=", so "-o=a=b" gives the value "a=b". For "--o=x", dashes is 2 and eq
    // is 1, which puts the value at offset 4.
    auto eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      at.offset = dashes + eq + 1;
      name.resize(eq);
      has_value = true;
    }
    Flag* f = Find(fs, name);
    if (!f) {
      // Tested only after the lookup fails, so a declared "h" or "help" is handled as an ordinary
      // option.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        r.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::Switch) {
      bool b = true;
      if (has_value && !ParseSwitch(value, &b))
        return fail("invalid boolean value " + clientlog::Quote(value) + " for -" + name + ": parse error");
      *static_cast<bool*>(f->target) = b;
      continue;
    }
    // A text or integer option takes the next argument, whatever it looks like.
    if (!has_value && i < args.size()) {
      at.arg = i;
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    at.name = name;
    // Recorded before the integer is parsed, so a value that turns out malformed is listed too.
    // Switches never get here.
    r.values.push_back(at);
    if (f->kind == Kind::Text) {
      *static_cast<std::string*>(f->target) = value;
    } else {
      int64_t n = 0;
      std::string why;
      if (!ParseInteger(value, &n, &why)) return fail(InvalidValue(value, name, why));
      *static_cast<int64_t*>(f->target) = n;
    }
  }
  r.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return r;
}

std::string Defaults(const FlagSet& fs) {
  std::vector<const Flag*> sorted;
  for (auto& f : fs.flags) sorted.push_back(&f);
  // Sorts pointers, leaving the set in its declared order. The comparison is bytewise, so "V"
  // comes before "akey".
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string word, help;
    ValueWordAndHelp(*f, &word, &help);
    std::string entry = "  -" + f->name;
    if (!word.empty()) entry += " " + word;
    // One-letter switches keep their help on the same line; the rest go below, indented so that
    // the text lines up with 4- and 8-column tab stops.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') entry += "\n    \t";
      else entry += c;
    }
    if (!IsZeroDefault(*f)) {
      if (f->kind == Kind::Text) entry += " (default " + clientlog::Quote(f->def_text) + ")";
      else entry += " (default " + f->def_text + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace flags
