// kelvane-localservice from start to stop: signals, data directory, server, service, watchdog, and
// the start line.
#include "run.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "build_values.h"
#include "http/connections.h"
#include "http/engine.h"
#include "requestlog.h"
#include "rules/routes.h"
#include "store/datadir.h"

namespace fs = std::filesystem;

namespace ls {
namespace {

// How long a stop waits for requests in flight before it closes their connections.
constexpr std::chrono::milliseconds kStopGrace{5000};

// One whole line of `level` to standard error, so lines from parallel threads do not mix.
void Say(Level level, const std::string& text) { LogLine(stderr, level, "kelvane-localservice: " + text); }

// Account keys in a file others may read are known to them: the service says so, and serves.
void WarnReadableAccounts(const Options& options) {
  for (const std::string& file : options.accounts_files) {
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      Say(Level::Warning, "warning: accounts file " + file + " is readable by " +
                              ((st.st_mode & 007) != 0 ? "everyone" : "its group") + ": chmod 600 it");
    }
  }
}

// Reads the accounts again as the command line gave them; the old ones stay when a file is
// unreadable or when it would leave no account (which would lock every client out).
void ReloadAccounts(const Options& options, Service& service) {
  Accounts accounts = options.given_accounts;
  std::string err;
  for (const std::string& file : options.accounts_files) {
    if (!LoadAccountsFile(file, accounts, &err)) {
      Say(Level::Warning, "warning: accounts not reloaded: " + err);
      return;
    }
  }
  WarnReadableAccounts(options);
  if (accounts.empty() && !AccountsNow(service)->empty()) {
    Say(Level::Warning, "warning: accounts not reloaded: the files hold no account; the old ones stay");
    return;
  }
  const std::size_t n = accounts.size();
  SetAccounts(service, std::move(accounts));
  Say(Level::Info, "accounts reloaded, " + std::to_string(n) + " account(s)");
}

// Thousands of slow clients each hold a descriptor: the soft limit goes up to the hard one.
void RaiseOpenFilesLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// A host as it goes before ":PORT": an IPv6 address in brackets.
std::string HostText(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// SIGINT and SIGTERM (stop) and SIGHUP (reload) are taken by one waiting thread; every other
// thread keeps them blocked.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

// The engine, bound to the address the options give; null, with the cause on standard error,
// when the certificate cannot be loaded or the address cannot be bound. `port` gets the port bound.
std::shared_ptr<Engine> ListenServer(const Options& options, Connections& conns, int* port) {
  EngineSettings settings;
  settings.tls_cert = options.tls_cert;
  settings.tls_key = options.tls_key;
  settings.fronts = options.trusted_fronts;
  settings.log = stderr;
  std::string err;
  std::shared_ptr<Engine> engine = MakeEngine(settings, conns, &err);
  if (!engine) {
    Say(Level::Error, err);
    return nullptr;
  }
  *port = BindEngine(*engine, options.host, options.port);
  if (*port <= 0) {
    Say(Level::Error, "cannot listen on " + HostText(options.host) + ":" + std::to_string(options.port) +
                          " (in use, or not an address of this machine)");
    return nullptr;
  }
  return engine;
}

ServiceConfig ConfigOf(const Options& options, int port, const std::string& data_dir) {
  ServiceConfig config;
  config.accounts = options.accounts;
  config.daily_quota = options.daily_quota;
  config.task_seconds = options.task_seconds;
  config.key_polls = options.key_polls;
  config.mirror = options.mirror;
  config.max_age_s = options.max_age;
  config.max_upload_bytes = options.max_upload;
  config.max_data_bytes = options.max_data;
  const bool tls = !options.tls_cert.empty();
  config.base_url = std::string(tls ? "https" : "http") + "://" + HostText(options.host) + ":" + std::to_string(port);
  if (!options.public_url.empty()) config.base_url = options.public_url;
  if (options.as_default_service) {
    // The client treats a file server whose address holds "//" and its default host as the
    // default service; this path form is still served here.
    config.path_prefix = "/_//" LOCALSERVICE_DEFAULT_HOST;
  }
  config.data_dir = data_dir;
  return config;
}

// The thread that takes the signals: SIGHUP reloads the accounts, SIGINT or SIGTERM stops the
// engine. The end of serving wakes it with SIGTERM after setting `serving_done`.
struct SignalWaiter {
  std::atomic<bool> signalled{false};     // a signal stopped the engine
  std::atomic<bool> serving_done{false};  // the engine has ended
  std::thread thread;
};

void StartSignalWaiter(SignalWaiter& waiter, const sigset_t& signals, const Options& options, Service& service,
                       Connections& conns, Engine& engine) {
  waiter.thread = std::thread([&waiter, &signals, &options, &service, &conns, &engine] {
    int sig = 0;
    for (;;) {
      sigwait(&signals, &sig);
      if (sig != SIGHUP || waiter.serving_done) break;
      ReloadAccounts(options, service);
    }
    if (waiter.serving_done) return;  // woken by the end of serving
    waiter.signalled = true;
    // New connections are refused at once; those in flight get the grace time, then are closed.
    BeginStop(conns, kStopGrace);
    StopEngine(engine);
  });
}

// The address served as the first line on standard output, and the start line on standard error.
// The log's times are monotonic seconds; the start line ties them to the wall clock once.
void AnnounceStart(const Options& options, int port, const Service& service, const Loaded& restored) {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::string mono = MonotonicText(std::chrono::steady_clock::now());
  std::cout << service.config.base_url << std::endl;
  Say(Level::Info, "listening on " + HostText(options.host) + ":" + std::to_string(port) + ", serving " +
                      service.config.base_url + ", files in " + service.config.data_dir + ", " +
                      std::to_string(service.config.accounts.size()) + " account(s), " +
                      std::to_string(restored.tasks.size()) + " task(s) and " + std::to_string(restored.keys.size()) +
                      " key package(s) kept, " + std::to_string(restored.moved) + " moved to quarantine, " +
                      std::to_string(restored.removed) + " partial removed; log times are monotonic seconds, " + mono +
                      " = Unix " + std::to_string(wall.tv_sec) + "." +
                      std::to_string(1000000 + wall.tv_nsec / 1000).substr(1));
}

}  // namespace

int RunService(const Options& options) {
  const sigset_t signals = BlockSignals();
  // Under systemd the journal reads standard error: each line gets its level as a "<N>" prefix.
  SetJournalPrefixes(std::getenv("JOURNAL_STREAM") != nullptr);
  RaiseOpenFilesLimit();
  // Pieces of files sent to slow readers (256 KiB each) come from mmap and go back to the system
  // when freed: a fixed threshold keeps the allocator from raising it after the first one is
  // freed, which would keep a burst's pieces in its heaps.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Uploads, results and records (with account keys) are the owner's alone, whatever the umask.
  umask(077);

  DataDir data;
  std::string err;
  if (!TakeDataDir(options.data_dir, &data, &err)) {
    Say(Level::Error, err);
    return 1;
  }
  Connections conns;
  conns.log = stderr;
  int port = 0;
  std::shared_ptr<Engine> server = ListenServer(options, conns, &port);
  if (!server) {
    AbandonDataDir(data);
    return 1;
  }

  std::unique_ptr<Service> service = MakeService(ConfigOf(options, port, data.path));
  service->log = [](const std::string& line) {
    LogLine(stderr, line.find(": error:") != std::string::npos ? Level::Error : Level::Info, line);
  };
  const Loaded restored = RestoreStore(*service);
  for (const std::string& note : restored.notes) {
    Say(note.find("warning:") != std::string::npos ? Level::Warning : Level::Info, note);
  }
  ExpireOld(*service);
  WarnReadableAccounts(options);
  RouteSettings routes;
  routes.address_from_request = options.public_url.empty() && IsWildcard(options.host);

  int ticks = 0;
  conns.tick = [&service, &ticks] {
    ExpireOld(*service);
    // Memory freed after a burst of connections stays with the allocator's per-thread arenas
    // unless given back; every ten seconds it is.
    if (++ticks % 10 == 0) {
      CapDataDir(*service);
      malloc_trim(0);
    }
  };
  StartWatchdog(conns);
  SignalWaiter waiter;
  StartSignalWaiter(waiter, signals, options, *service, conns, *server);

  AnnounceStart(options, port, *service, restored);
  RunEngine(*server, [&service, routes](const Request& req) { return Route(*service, req, routes); }, DefaultThreads());
  const bool stopped_by_signal = waiter.signalled;
  waiter.serving_done = true;
  if (!stopped_by_signal) pthread_kill(waiter.thread.native_handle(), SIGTERM);  // wakes the waiter
  waiter.thread.join();
  StopWatchdog(conns);
  Say(Level::Info, "stopped");
  server.reset();
  ReleaseDataDir(data);
  return stopped_by_signal ? 0 : 1;  // a listen loop that ends by itself is a failure
}

}  // namespace ls
