// kelvane-localservice: a local stand-in for the protection service, for testing the client.
#include <iostream>
#include <string>
#include <vector>

#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  ls::Options options;
  std::string err;
  if (!ls::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &err)) {
    std::cerr << "kelvane-localservice: " << err << "\n" << ls::UsageText();
    return 2;
  }
  // The parsed copy is all that is needed from here on; ps shows the original.
  ls::HideAccountSecrets(argc, argv);
  if (options.help) {
    std::cout << ls::UsageText();
    return 0;
  }
  return ls::RunService(options);
}
