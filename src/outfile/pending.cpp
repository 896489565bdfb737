// The named temporary file of the moment removed on a fatal signal, and the signals held back
// around the steps that create or place a file.
#include "outfile/pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "outfile/outfile.h"

namespace outfile {

namespace {

// Signals whose default action ends the process and that a handler can catch (SIGPIPE is
// ignored by the program; the real-time signals are added when watching). A Ctrl-C, a CI job
// cancelled (SIGTERM) or timed out (SIGQUIT from some runners), a file size or CPU limit, a
// seccomp filter's SIGSYS, a stray SIGTRAP, a user's kill of any of them.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,   SIGFPE,
                           SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// The entry to remove: a directory descriptor and a name in it. The name's first byte is
// written last, so that a handler sees either no name or the whole of one.
std::atomic<int> g_dirfd{-1};
char g_name[256];

void RemoveAndDie(int sig) {
  RemovePendingTemp();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // held until the handler returns, then ends the run as the signal would have
}

// The program's own faults; a handler returns to the faulting instruction, which faults again.
constexpr int kCrash[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_crash_before[std::size(kCrash)];
std::atomic<int> g_crash_held{0};

void HoldSent(int sig, siginfo_t* info, void*) {
  // si_code 0 or below: sent by kill(2), sigqueue(3), tgkill(2) or raise(3), not by a fault.
  if (info != nullptr && info->si_code <= 0) {
    g_crash_held.store(sig);
    return;
  }
  // A real fault: its earlier handling takes it when the instruction runs again.
  for (size_t i = 0; i < std::size(kCrash); ++i)
    if (kCrash[i] == sig) ::sigaction(sig, &g_crash_before[i], nullptr);
}

void WatchOne(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = RemoveAndDie;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void RemovePendingTemp() {
  if (g_name[0] != '\0') ::unlinkat(g_dirfd.load(), g_name, 0);
}

namespace pending {

SignalBlock::SignalBlock() {
  sigset_t all;
  sigfillset(&all);
  // A fault of the program itself cannot wait (the kernel would end it without the fault
  // guard's line); the guard removes the registered file itself.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, sig);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }

CrashHold::CrashHold() {
  g_crash_held.store(0);
  struct sigaction sa {};
  sa.sa_sigaction = HoldSent;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kCrash); ++i) {
    ::sigaction(kCrash[i], nullptr, &g_crash_before[i]);
    ::sigaction(kCrash[i], &sa, &old[i]);
  }
}

CrashHold::~CrashHold() {
  for (size_t i = 0; i < std::size(kCrash); ++i) ::sigaction(kCrash[i], &old[i], nullptr);
  int held = g_crash_held.exchange(0);
  if (held != 0) ::raise(held);
}

void Watch() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kEnding) WatchOne(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) WatchOne(sig);
}

void Set(int dirfd, const std::string& name) {
  // The block holds signals back from this thread only; one delivered to another thread (a
  // resolver thread of libcurl) sees either no name or the whole new one.
  g_name[0] = '\0';
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (name.empty() || name.size() >= sizeof g_name) return;
  g_dirfd.store(dirfd);
  std::memcpy(g_name + 1, name.c_str() + 1, name.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  g_name[0] = name[0];
}

void Clear() { g_name[0] = '\0'; }

}  // namespace pending
}  // namespace outfile
