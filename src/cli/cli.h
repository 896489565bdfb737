// The front end: option declarations, usage text, start-up checks and the choice of job.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "exitcode/exitcode.h"
#include "flags/flags.h"
#include "options/options.h"
#include "utils/utils.h"

namespace cli {

/// A switch: its field in `Options` and its default.
struct SwitchField {
  bool options::Options::*field;
  bool def;
};
/// A text option: its field in `Options` and its default.
struct TextField {
  std::string options::Options::*field;
  std::string def;
};
/// An integer option: its field in `Options` and its default.
struct IntegerField {
  int64_t options::Options::*field;
  int64_t def;
};

/// One option of the program, with everything the option list, the completions, the manual page
/// and the README say of it.
struct Option {
  std::string name;                              ///< without the dash
  std::variant<SwitchField, TextField, IntegerField> field;  ///< its kind, field and default
  std::string usage;                             ///< its text in the option list (see flags::Flag)
  std::string value;                             ///< the value's name in the manual page and the README
  flags::Completion completion;                  ///< what a completion offers for the value
  std::vector<std::string> words;                ///< with kWords: the words offered
  std::string manual;                            ///< its manual page paragraph; "@DEFAULT@" is the default
};
/// Every option of the program, in the manual page's order.
const std::vector<Option>& OptionTable();

/// Declares every option of the table in `fs` bound to its field in `E`, storing its default
/// there, and installs PrintUsage as the option parser's usage printer.
void DeclareOptions(options::Options& E, flags::FlagSet& fs);
/// The 42-line usage banner with the client version.
std::string Banner(const std::string& version);
/// Writes the banner to standard output, then the option list of `fs` to standard error.
void usage(const flags::FlagSet& fs);
/// The usage text of the declared options (the installed usage printer).
void PrintUsage();
/// Overwrites with "x" the bytes of every value the parse `r` took for option `name` in `argv`
/// (the program's own vector: argv[0] is the program name, argv[1] the first parsed argument).
void HideValues(const flags::Result& r, const std::string& name, char** argv);
/// The arguments after the program name, copied before the -skey values the option parser will
/// take are overwritten in `argv` (HideValues); the entry calls it before anything else.
std::vector<std::string> TakeArguments(int argc, char** argv);
/// Parses `args` into `E` and validates them; the run stops with its status on every failure
/// and for -h, -V.
exitcode::Stop checkParam(options::Options& E, flags::FlagSet& fs, const std::vector<std::string>& args);
/// The whole program on the arguments TakeArguments gave: start-up, the fault guard and one job.
/// Returns the exit status, which the entry alone turns into the end of the process. Every wait
/// of the job is on `clock` (the real one; a test of the waits hands its own).
int Main(const std::vector<std::string>& args, const utils::Clock& clock = {});

}  // namespace cli
