// Running kelvane as a child process with its output captured, and the scripted HTTP servers it talks to.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testca.h"
#include "utils/utils.h"

namespace e2e {

namespace {
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A copy of the program that every user can run: the build tree may lie below a directory only
// its owner can enter (a checkout made in a `mktemp -d` folder), and then another user could not
// start the program there. Made once, removed when the test process ends.
struct SharedCopy {
  std::string dir, bin;
  SharedCopy() {
    char tmpl[] = "/tmp/kelvane-e2e-bin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    bin = dir + "/kelvane";
    std::filesystem::copy_file(KELVANE_BIN, bin);
    chmod(dir.c_str(), 0755);
    chmod(bin.c_str(), 0755);
  }
  ~SharedCopy() { std::filesystem::remove_all(dir); }
};

// The program to run as `uid`: the build's own for this user, the shared copy for another.
std::string ProgramFor(int uid) {
  if (uid < 0) return KELVANE_BIN;
  // Made on the first call with a user ID and shared by later ones, so a test process that never
  // changes user makes no copy.
  static SharedCopy copy;
  return copy.bin;
}
}  // namespace

RunResult Run(const std::vector<std::string>& args, const std::string& cwd, int timeout_s,
              std::atomic<int>* started) {
  return RunWithEnv(args, {}, cwd, timeout_s, started);
}

RunResult RunWithEnv(const std::vector<std::string>& args, const Env& env, const std::string& cwd, int timeout_s,
                     std::atomic<int>* started) {
  return RunAs(args, env, -1, cwd, timeout_s, started);
}

namespace {
RunResult Spawn(const std::vector<std::string>& wrapper, const std::vector<std::string>& args, const Env& env,
                int uid, const std::string& cwd, int timeout_s, std::atomic<int>* started);
}  // namespace

RunResult RunAs(const std::vector<std::string>& args, const Env& env, int uid, const std::string& cwd, int timeout_s,
                std::atomic<int>* started) {
  return Spawn({}, args, env, uid, cwd, timeout_s, started);
}

RunResult RunWrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args, const Env& env,
                     const std::string& cwd, int timeout_s, std::atomic<int>* started) {
  return Spawn(wrapper, args, env, -1, cwd, timeout_s, started);
}

namespace {
RunResult Spawn(const std::vector<std::string>& wrapper, const std::vector<std::string>& args, const Env& env,
                int uid, const std::string& cwd, int timeout_s, std::atomic<int>* started) {
  // Built before the fork: the child of a threaded process should only exec.
  // A proxy or certificate store from the test environment must not change what a test sees.
  static const char* const kDropped[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                         "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    bool drop = false;
    for (const char* d : kDropped) drop = drop || name == d;
    for (const auto& [n, v] : env) drop = drop || name == n;
    if (!drop) vars.push_back(var);
  }
  for (const auto& [n, v] : env) vars.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = ProgramFor(wrapper.empty() ? uid : 0);
  std::vector<std::string> copy = wrapper;
  copy.push_back(bin);
  copy.insert(copy.end(), args.begin(), args.end());
  std::string exe = copy[0];
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunResult r;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec: a program started at the same time from another thread must not hold this
  // run's pipes open (dup2 clears the flag on the child's own standard output and error).
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]); close(out_pipe[1]); close(err_pipe[0]); close(err_pipe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (started) started->store(pid);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int64_t deadline = NowMs() + int64_t(timeout_s) * 1000;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    int n = poll(fds, 2, int(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      bool& open_flag = i == 0 ? out_open : err_open;
      if (!open_flag || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        open_flag = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(got));
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
  return r;
}
}  // namespace

Server::Server() {
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) s.query = req.target.substr(q + 1);
    s.body = req.body;
    for (auto& h : req.headers) s.headers.emplace(h.first, h.second);
    for (auto& p : req.params) s.params.emplace_back(p.first, p.second);
    s.at_ms = NowMs() - start_ms;
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(s));
    // Unhandled lets the normal routing go on, so recording a request does not affect its answer.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!stopped_) svr.stop();
  stopped_ = true;
  if (thread.joinable()) thread.join();
}

void Server::Start() {
  // Set before the server can accept anything, because the recording handler reads it on another
  // thread.
  start_ms = NowMs();
  port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a test server");
  thread = std::thread([this] { svr.listen_after_bind(); });
  // Bound already listens, so requests queue even before the loop runs; the wait is for tidiness.
  if (!testca::WaitUntilRunning(svr)) throw std::runtime_error("the test server did not start");
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port); }

std::vector<Seen> Server::Requests() {
  std::lock_guard<std::mutex> lock(mu);
  return seen;
}

std::vector<Seen> Server::Requests(const std::string& path) {
  std::vector<Seen> out;
  for (auto& s : Requests())
    if (s.path == path) out.push_back(s);
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvane-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // A test may have taken away its own right to the directory, which would block the removal.
  // Errors go to `ec`, because a destructor must not throw.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), std::streamsize(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string Md5Hex(const std::string& bytes) {
  std::string hex, err;
  utils::Md5WithBytes(bytes, &hex, &err);
  return hex;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Text after the last line feed counts as a line, but a closing line feed adds none: "a\n\nb\n"
  // gives "a", "" and "b".
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool Shaped(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // isdigit and isalnum are undefined for most negative values, which a plain char can hold.
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = shape[i] == '9'   ? std::isdigit(c) != 0
              : shape[i] == 'A' ? std::isalnum(c) != 0
              : shape[i] == 'x' ? (std::isdigit(c) != 0 || (c >= 'a' && c <= 'f'))
                                : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

size_t LogPrefixLength(const std::string& line) {
  static const std::string_view kAfterHost = " AAAA 9999/99/99 99:99:99 ";
  if (line.empty() || line[0] != '[') return 0;
  size_t close = line.find(']');
  if (close == std::string::npos || line.size() < close + 1 + kAfterHost.size()) return 0;
  if (!Shaped(std::string_view(line).substr(close + 1, kAfterHost.size()), kAfterHost)) return 0;
  return close + 1 + kAfterHost.size();
}

std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  for (auto& line : Lines(err)) {
    size_t n = LogPrefixLength(line);
    // Lines without a prefix, such as those of the option list, are dropped.
    if (n > 0) out.push_back(line.substr(n));
  }
  return out;
}

}  // namespace e2e
