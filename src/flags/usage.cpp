// The usage printer the front end installs, so that a job below it can show the usage text.
#include "flags/flags.h"

namespace flags {

namespace {

void (*g_usage)() = nullptr;

}  // namespace

void SetUsagePrinter(void (*printer)()) { g_usage = printer; }

void PrintUsage() {
  if (g_usage) g_usage();
}

}  // namespace flags
