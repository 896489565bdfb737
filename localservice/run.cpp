// kelvane-localservice from start to stop: signals, data directory, server, service, watchdog, and
// the start line.
#include "run.h"

#include <malloc.h>
#include <pthread.h>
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
#include "connections.h"
#include "datadir.h"
#include "httpserver.h"
#include "requestlog.h"
#include "server.h"

namespace fs = std::filesystem;

namespace ls {
namespace {

// How long a stop waits for requests in flight before it closes their connections.
constexpr std::chrono::milliseconds kStopGrace{5000};

// One whole line to standard error, so lines from parallel threads do not mix.
void LogLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Reads the accounts again as the command line gave them; the old ones stay when a file is unreadable.
void ReloadAccounts(const Options& options, Service& service) {
  Accounts accounts = options.given_accounts;
  std::string err;
  for (const std::string& file : options.accounts_files) {
    if (!LoadAccountsFile(file, accounts, &err)) {
      LogLine("kelvane-localservice: warning: accounts not reloaded: " + err);
      return;
    }
  }
  const std::size_t n = accounts.size();
  SetAccounts(service, std::move(accounts));
  LogLine("kelvane-localservice: accounts reloaded, " + std::to_string(n) + " account(s)");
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

// The server, bound to the address the options give; null, with the cause on standard error,
// when the certificate cannot be loaded or the address cannot be bound. `port` gets the port bound.
std::unique_ptr<httplib::Server> ListenServer(const Options& options, Connections& conns, int* port) {
  std::unique_ptr<httplib::Server> server = MakeServer(options.tls_cert, options.tls_key, conns);
  if (!server->is_valid()) {
    std::cerr << "kelvane-localservice: cannot load the TLS certificate or key\n";
    return nullptr;
  }
  // Idle connections are closed soon, so that a stop does not wait long for them.
  server->set_keep_alive_timeout(2);
  *port = BindExclusive(*server, options.host, options.port);
  if (*port <= 0) {
    std::cerr << "kelvane-localservice: cannot listen on " << HostText(options.host) << ":" << options.port
              << " (in use, or not an address of this machine)\n";
    return nullptr;
  }
  return server;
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
// server. The end of the listen loop wakes it with SIGTERM after setting `listening_done`.
struct SignalWaiter {
  std::atomic<bool> signalled{false};      // a signal stopped the server
  std::atomic<bool> listening_done{false};  // the listen loop has ended
  std::thread thread;
};

void StartSignalWaiter(SignalWaiter& waiter, const sigset_t& signals, const Options& options, Service& service,
                       Connections& conns, httplib::Server& server) {
  waiter.thread = std::thread([&waiter, &signals, &options, &service, &conns, &server] {
    int sig = 0;
    for (;;) {
      sigwait(&signals, &sig);
      if (sig != SIGHUP || waiter.listening_done) break;
      ReloadAccounts(options, service);
    }
    if (waiter.listening_done) return;  // woken by the end of the listen loop
    waiter.signalled = true;
    // New connections are refused at once; those in flight get the grace time, then are closed.
    BeginStop(conns, kStopGrace);
    // stop() has no effect before the listen loop runs, and may be called only once while it
    // runs (the loop then waits for the connections in flight).
    while (!waiter.listening_done && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!waiter.listening_done) server.stop();
  });
}

// The address served as the first line on standard output, and the start line on standard error.
// The log's times are monotonic seconds; the start line ties them to the wall clock once.
void AnnounceStart(const Options& options, int port, const Service& service, const Loaded& restored) {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::string mono = MonotonicText(std::chrono::steady_clock::now());
  std::cout << service.config.base_url << std::endl;
  std::cerr << "kelvane-localservice: listening on " << HostText(options.host) << ":" << port << ", serving "
            << service.config.base_url << ", files in " << service.config.data_dir << ", "
            << service.config.accounts.size() << " account(s), " << restored.tasks.size() << " task(s) and "
            << restored.keys.size() << " key package(s) kept, " << restored.moved << " moved to quarantine, "
            << restored.removed << " partial removed; log times are monotonic seconds, " << mono
            << " = Unix " << wall.tv_sec << "." << std::to_string(1000000 + wall.tv_nsec / 1000).substr(1) << "\n";
}

}  // namespace

int RunService(const Options& options) {
  const sigset_t signals = BlockSignals();
  // Uploads, results and records (with account keys) are the owner's alone, whatever the umask.
  umask(077);

  DataDir data;
  std::string err;
  if (!TakeDataDir(options.data_dir, &data, &err)) {
    std::cerr << "kelvane-localservice: " << err << "\n";
    return 1;
  }
  Connections conns;
  conns.log = stderr;
  int port = 0;
  std::unique_ptr<httplib::Server> server = ListenServer(options, conns, &port);
  if (!server) {
    AbandonDataDir(data);
    return 1;
  }

  std::unique_ptr<Service> service = MakeService(ConfigOf(options, port, data.path));
  service->log = LogLine;
  const Loaded restored = RestoreStore(*service);
  for (const std::string& note : restored.notes) LogLine("kelvane-localservice: " + note);
  ExpireOld(*service);
  const bool address_from_request = options.public_url.empty() && IsWildcard(options.host);
  InstallRoutes(*server, *service, stderr, address_from_request);

  int ticks = 0;
  conns.tick = [&service, &ticks] {
    ExpireOld(*service);
    // Memory freed after a burst of connections stays with the allocator's per-thread arenas
    // unless given back; every ten seconds it is.
    if (++ticks % 10 == 0) malloc_trim(0);
  };
  StartWatchdog(conns);
  SignalWaiter waiter;
  StartSignalWaiter(waiter, signals, options, *service, conns, *server);

  AnnounceStart(options, port, *service, restored);
  server->listen_after_bind();
  const bool stopped_by_signal = waiter.signalled;
  waiter.listening_done = true;
  if (!stopped_by_signal) pthread_kill(waiter.thread.native_handle(), SIGTERM);  // wakes the waiter
  waiter.thread.join();
  StopWatchdog(conns);
  std::cerr << "kelvane-localservice: stopped\n";
  server.reset();
  ReleaseDataDir(data);
  return stopped_by_signal ? 0 : 1;  // a listen loop that ends by itself is a failure
}

}  // namespace ls
