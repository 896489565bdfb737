// Replies of a scripted protection service, and the helpers that start and stop server programs
// (the local service, proxies) as children.
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "utils/utils.h"

namespace e2e {

void Reply(httplib::Response& res, const std::string& json, int code) {
  res.status = code;
  res.set_content(json, "application/json");
}

void PostRaw(Server& s, const std::string& path, std::vector<Received>* got,
             std::function<void(const httplib::Request&, httplib::Response&)> reply) {
  s.svr.Post(path, [&s, got, reply](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    Received r;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            r.parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            r.parts.back().value.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        r.body.append(data, n);
        return true;
      });
    }
    {
      std::lock_guard<std::mutex> lock(s.mu);
      got->push_back(std::move(r));
    }
    reply(req, res);
  });
}

std::string Header(const Seen& s, const std::string& name) {
  for (auto& h : s.headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

std::string Complete(const std::string& task, const std::string& host, const std::string& url, const std::string& md5,
                     const std::string& backup) {
  std::string json = R"({"success":true,"data":{"task_id":")" + task + R"(","status":100,"message":"success","url":")" +
                     url + R"(","md5":")" + md5 + "\"";
  if (!host.empty()) json += R"(,"host":")" + host + "\"";
  if (!backup.empty()) json += R"(,"backup_url":")" + backup + "\"";
  return json + "}}";
}

std::string Running(const std::string& task, const std::string& message) {
  return R"({"success":true,"data":{"task_id":")" + task + R"(","status":0,"message":")" + message + "\"}}";
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

pid_t StartListening(const std::vector<std::string>& argv, const std::vector<int>& ports) {
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(ptrs[0], ptrs.data());
    _exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    if (std::all_of(ports.begin(), ports.end(), Accepts)) return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StopChild(&pid);
  return -1;
}

void StopChild(pid_t* pid) {
  if (*pid > 0) {
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

LocalService::LocalService(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KELVANE_LOCALSERVICE_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = logs / "service.log";
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  // The first line is its address; a service that does not start within 30 s is given up.
  char c;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
    url += c;
  }
  close(out[0]);
}

LocalService::~LocalService() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace e2e
