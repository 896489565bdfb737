// The option parser with the program's real option declarations, on any argument vector
// (the input split on NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "flags/flags.h"
#include "fuzz_check.h"
#include "options/options.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzzcheck::SplitOnNul(data, size);

  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  flags::Result r = flags::Parse(fs, args);

  // What is left is always a tail of the arguments, whatever the outcome.
  Check(r.rest.size() <= args.size(), "rest longer than the arguments");
  for (size_t k = 0; k < r.rest.size(); ++k)
    Check(r.rest[k] == args[args.size() - r.rest.size() + k], "rest is not a tail of the arguments");
  Check((r.outcome == flags::Outcome::kError) == !r.message.empty(), "a message exactly for errors");

  // The option list does not depend on the values parsed into the fields.
  options::Options fresh;
  flags::FlagSet fresh_fs;
  cli::DeclareOptions(fresh, fresh_fs);
  Check(flags::Defaults(fs) == flags::Defaults(fresh_fs), "option list changed by parsing");

  // Every accepted integer prints back to a text that parses to the same value.
  for (const std::string& a : args) {
    int64_t n = 0;
    std::string err;
    if (flags::ParseInteger(a, &n, &err)) {
      int64_t back = 0;
      Check(flags::ParseInteger(std::to_string(n), &back, &err) && back == n, "integer round trip");
    } else {
      Check(err == "parse error" || err == "value out of range", "integer error text");
    }
    bool b;
    flags::ParseSwitch(a, &b);
  }
  return 0;
}
