// Inside the outfile module: the named file of the moment that a fatal signal must remove, and
// the blocking of signals around the steps that create or place a file.
#pragma once

#include <signal.h>

#include <string>

namespace outfile::pending {

/// Holds back every signal that can be blocked while alive, on the calling thread, so that a
/// step such as "create a named file and register it for removal" is one step as far as a
/// signal can tell; only SIGKILL, SIGSTOP and the faults of the program itself (SIGSEGV,
/// SIGBUS, SIGFPE, SIGILL, for the fault guard) still come through.
struct SignalBlock {
  sigset_t old;  ///< the mask before, restored at the end
  SignalBlock();   ///< blocks every signal
  ~SignalBlock();  ///< restores the earlier mask; a signal that came meanwhile is handled now
};

/// While alive, SIGSEGV, SIGBUS, SIGFPE and SIGILL sent by another process (kill, sigqueue) or
/// raised wait like the signals a SignalBlock holds: they are noted and raised again when it
/// goes. A real fault of the program still goes at once to the handling it had before.
struct CrashHold {
  struct sigaction old[4];  ///< the four signals' handling before, restored at the end
  CrashHold();   ///< installs the noting handler on the four signals
  ~CrashHold();  ///< restores their handling and raises the one that came meanwhile, if any
};

/// Installs, once, the removing handler on every signal whose default action ends the process
/// and that still has that action: one the caller ignores (nohup) or the fault guard handles
/// keeps its handling (the guard removes the file itself).
void Watch();
/// Registers the entry `name` of the directory `dirfd` for removal; call inside a SignalBlock.
/// A name too long to hold is not kept.
void Set(int dirfd, const std::string& name);
/// Forgets the registered entry; call inside a SignalBlock.
void Clear();

}  // namespace outfile::pending
