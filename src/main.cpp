// The program's entry: everything else lives in the core library. Every job returns its exit
// status up to here, and only here does the run end (the fault guard and signal handlers aside).
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // Every local user can read the secret key in /proc/PID/cmdline until its bytes in argv are
  // overwritten: that comes first, before any library is started.
  std::vector<std::string> args = cli::TakeArguments(argc, argv);
  return cli::Main(args);
}
