// Inside the outfile module: the named temporary file of the moment, removed by a fatal signal.
#pragma once

#include <signal.h>

#include <string>

namespace outfile::pending {

/// Holds the fatal signals back while alive, so that creating a named file and registering it
/// for removal happen as one step as far as a signal can tell.
struct SignalBlock {
  sigset_t old;
  SignalBlock();   ///< blocks the watched signals
  ~SignalBlock();  ///< restores the earlier mask; a signal that came meanwhile is handled now
};

/// Installs the removing handler on every catchable fatal signal (once; ignored ones stay ignored).
void Watch();
/// Registers `path` for removal; call inside a SignalBlock. A path too long to hold is not kept.
void Set(const std::string& path);
/// Forgets the registered path; call inside a SignalBlock.
void Clear();

}  // namespace outfile::pending
