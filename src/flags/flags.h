// A single-dash command-line option parser with fixed messages; each option carries what the
// option list, the completions and the manual page say of it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace flags {

/// What an option holds.
enum class Kind { Switch, Text, Integer };

/// Where a parsed value goes: a switch's bool, a text's string, an integer's number (the
/// alternative held is the option's kind).
using Target = std::variant<bool*, std::string*, int64_t*>;

/// What a shell completion offers for an option's value.
enum class Completion {
  kNothing,  ///< a value of the user's own (a switch: "true" and "false" after "=")
  kFile,     ///< file names
  kWords,    ///< the words of the option's `words`
};

/// One declared option, bound to a field, with what the documents say of it.
struct Flag {
  std::string name;      ///< without the dash
  std::string usage;     ///< option list text; a `back-quoted` word names the value there
  std::string def_text;  ///< the default as text ("300", "false", an address)
  Target target;         ///< the field the value goes to
  std::string value;     ///< the value's name in the manual page and the README; "" for a switch
  Completion completion = Completion::kNothing;  ///< what a completion offers for the value
  std::vector<std::string> words;                ///< with kWords: the words offered
  std::string manual;    ///< the manual page's paragraph of the option (roff lines)
};

/// The option's kind, from the field it is bound to.
Kind KindOf(const Flag& f);

/// The declared options.
struct FlagSet {
  std::vector<Flag> flags;
};

/// Declares a switch bound to `target`, storing `def` there; returns the entry for the rest.
Flag& Switch(FlagSet& fs, bool* target, const std::string& name, bool def, const std::string& usage);
/// Declares a text option bound to `target`, storing `def` there; returns the entry for the rest.
Flag& Text(FlagSet& fs, std::string* target, const std::string& name, const std::string& def,
           const std::string& usage);
/// Declares an integer option bound to `target`, storing `def` there; returns the entry for the rest.
Flag& Integer(FlagSet& fs, int64_t* target, const std::string& name, int64_t def, const std::string& usage);

/// How parsing ended.
enum class Outcome {
  kOk,     ///< all options read; `rest` holds what follows them
  kHelp,   ///< -help or --help given (not declared): show the usage text, status 0
  kError,  ///< malformed: `message` holds the line to print before the usage text, status 2
};

/// Where the parser found the value of a text or integer option in the argument list.
struct ValueAt {
  std::string name;   ///< the option's name, without dashes
  size_t arg = 0;     ///< index into the parsed arguments (the program name not counted)
  size_t offset = 0;  ///< where the value starts in that argument (after "=" in "-name=value")
};

/// The outcome, the message line for kError, the arguments left after the options, and where
/// each value taken was found (in order, repeats included).
struct Result {
  Outcome outcome = Outcome::kOk;
  std::string message;
  std::vector<std::string> rest;
  std::vector<ValueAt> values;
};

/// Parses `args` (without the program name) into the bound fields; stops at the first plain
/// argument, a lone "-" or after "--"; a repeated option keeps its last value.
Result Parse(FlagSet& fs, const std::vector<std::string>& args);

/// Parses an integer the way the option parser does (sign, 0x/0o/0b/0 prefixes, "_" between
/// digits); false with "parse error" or "value out of range" in `err`.
bool ParseInteger(const std::string& text, int64_t* out, std::string* err);
/// Parses the true and false forms ("1", "t", "T", "TRUE", "true", "True" and the false ones).
bool ParseSwitch(const std::string& text, bool* out);

/// The option list, sorted by name, one entry each, as printed after the usage banner.
std::string Defaults(const FlagSet& fs);

/// Installs the program's usage printer, so that a job below the front end can show the usage
/// text without calling up into it.
void SetUsagePrinter(void (*printer)());
/// Prints the usage text through the installed printer; nothing when none is installed.
void PrintUsage();

}  // namespace flags
