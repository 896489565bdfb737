#include "outfile/pending.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "outfile/outfile.h"

namespace outfile {

namespace {

// Signals whose default action ends the run and that a handler can catch: a Ctrl-C, a CI job
// cancelled (SIGTERM) or timed out (SIGQUIT from some runners), a file size or CPU limit.
// The fault signals belong to the fault guard, which calls RemovePendingTemp itself.
constexpr int kWatched[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT, SIGPWR,  SIGIO};

char g_pending[4096];

void RemoveAndDie(int sig) {
  RemovePendingTemp();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // held until the handler returns, then ends the run as the signal would have
}

sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatched) sigaddset(&set, sig);
  return set;
}

}  // namespace

void RemovePendingTemp() {
  if (g_pending[0] != '\0') ::unlink(g_pending);
}

namespace pending {

SignalBlock::SignalBlock() {
  sigset_t set = WatchedSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }

void Watch() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kWatched) {
    struct sigaction old {};
    // Leave alone a signal the caller chose to ignore (nohup, a shell's background job).
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RemoveAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void Set(const std::string& path) {
  // The block holds signals back from this thread only; one delivered to another thread (a
  // resolver thread of libcurl) sees either no path or the whole new one: the first byte goes
  // in last.
  g_pending[0] = '\0';
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (path.empty() || path.size() >= sizeof g_pending) return;
  std::memcpy(g_pending + 1, path.c_str() + 1, path.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  g_pending[0] = path[0];
}

void Clear() { g_pending[0] = '\0'; }

}  // namespace pending
}  // namespace outfile
