// The program's entry: everything else lives in the core library. Every job returns its exit
// status up to here, and only here does the run end (the fault guard and signal handlers aside).
#include "cli/cli.h"

int main(int argc, char** argv) { return cli::Main(argc, argv); }
