// A single-dash command-line option parser with fixed messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flags {

/// What an option holds.
enum class Kind { Switch, Text, Integer };

/// One declared option, bound to a field.
struct Flag {
  std::string name;      ///< without the dash
  Kind kind;             ///< switch, text or integer
  std::string help;      ///< help text; a `back-quoted` word names the value in the option list
  std::string def_text;  ///< the default as text ("300", "false", an address)
  void* target;          ///< bool*, std::string* or int64_t*, by kind
};

/// The declared options.
struct FlagSet {
  std::vector<Flag> flags;
};

/// Declares a switch bound to `target`, storing `def` there.
void Switch(FlagSet& fs, bool* target, const std::string& name, bool def, const std::string& help);
/// Declares a text option bound to `target`, storing `def` there.
void Text(FlagSet& fs, std::string* target, const std::string& name, const std::string& def,
          const std::string& help);
/// Declares an integer option bound to `target`, storing `def` there.
void Integer(FlagSet& fs, int64_t* target, const std::string& name, int64_t def, const std::string& help);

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
