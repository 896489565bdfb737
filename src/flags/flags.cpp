// The option parser: declarations, the parse into the bound fields and the option list it prints.
#include "flags/flags.h"

#include <algorithm>

#include "clientlog/log.h"

namespace flags {

namespace {

Flag& Declare(FlagSet& fs, const std::string& name, const std::string& usage, const std::string& def_text,
              Target target) {
  Flag f;
  f.name = name;
  f.usage = usage;
  f.def_text = def_text;
  f.target = target;
  return fs.flags.emplace_back(std::move(f));
}

// The first match wins, so a second option declared under the same name is not reached. The
// pointer leads into the vector and is good only until another option is declared.
Flag* Find(FlagSet& fs, const std::string& name) {
  for (auto& f : fs.flags)
    if (f.name == name) return &f;
  return nullptr;
}

std::string InvalidValue(const std::string& value, const std::string& name, const std::string& why) {
  return "invalid value " + clientlog::Quote(value) + " for flag -" + name + ": " + why;
}

// The word after the option name in the option list and the help text as printed: a
// back-quoted word names the value (quotes dropped), otherwise the kind does.
void ValueWordAndHelp(const Flag& f, std::string* word, std::string* help) {
  *help = f.usage;
  auto i = f.usage.find('`');
  if (i != std::string::npos) {
    auto j = f.usage.find('`', i + 1);
    if (j != std::string::npos) {
      *word = f.usage.substr(i + 1, j - i - 1);
      *help = f.usage.substr(0, i) + *word + f.usage.substr(j + 1);
      return;
    }
  }
  switch (KindOf(f)) {
    case Kind::Switch: *word = ""; break;
    case Kind::Text: *word = "string"; break;
    case Kind::Integer: *word = "int"; break;
  }
}

bool IsZeroDefault(const Flag& f) {
  switch (KindOf(f)) {
    case Kind::Switch: return f.def_text == "false";
    case Kind::Text: return f.def_text.empty();
    case Kind::Integer: return f.def_text == "0";
  }
  return true;
}

}  // namespace

Kind KindOf(const Flag& f) {
  if (std::holds_alternative<bool*>(f.target)) return Kind::Switch;
  if (std::holds_alternative<std::string*>(f.target)) return Kind::Text;
  return Kind::Integer;
}

Flag& Switch(FlagSet& fs, bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  return Declare(fs, name, usage, def ? "true" : "false", target);
}

Flag& Text(FlagSet& fs, std::string* target, const std::string& name, const std::string& def,
           const std::string& usage) {
  *target = def;
  return Declare(fs, name, usage, def, target);
}

Flag& Integer(FlagSet& fs, int64_t* target, const std::string& name, int64_t def, const std::string& usage) {
  *target = def;
  return Declare(fs, name, usage, std::to_string(def), target);
}

Result Parse(FlagSet& fs, const std::vector<std::string>& args) {
  Result r;
  size_t i = 0;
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
    auto eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      at.offset = dashes + eq + 1;
      name.resize(eq);
      has_value = true;
    }
    Flag* f = Find(fs, name);
    if (!f) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        r.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (bool* const* flag = std::get_if<bool*>(&f->target)) {
      bool b = true;
      if (has_value && !ParseSwitch(value, &b))
        return fail("invalid boolean value " + clientlog::Quote(value) + " for -" + name + ": parse error");
      **flag = b;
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
    r.values.push_back(at);
    if (std::string* const* text = std::get_if<std::string*>(&f->target)) {
      **text = value;
    } else {
      int64_t n = 0;
      std::string why;
      if (!ParseInteger(value, &n, &why)) return fail(InvalidValue(value, name, why));
      *std::get<int64_t*>(f->target) = n;
    }
  }
  r.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return r;
}

std::string Defaults(const FlagSet& fs) {
  std::vector<const Flag*> sorted;
  for (auto& f : fs.flags) sorted.push_back(&f);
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
      if (KindOf(*f) == Kind::Text) entry += " (default " + clientlog::Quote(f->def_text) + ")";
      else entry += " (default " + f->def_text + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace flags
