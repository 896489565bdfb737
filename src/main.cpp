// The program's entry: everything else lives in the core library.
#include "cli/cli.h"

int main(int argc, char** argv) { return cli::Main(argc, argv); }
