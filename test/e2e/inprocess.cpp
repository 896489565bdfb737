// The program's entry run inside the test process, so that a test of the polls and retries can
// hand it a clock that records the waits instead of sleeping them.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "cli/cli.h"
#include "harness.h"
#include "utils/fd.h"

namespace e2e {

namespace {

// A variable set, or taken away, for the length of the run; as it was before afterwards.
struct EnvChange {
  std::string name;
  std::optional<std::string> before;
  EnvChange(std::string n, const std::string* value) : name(std::move(n)) {
    if (const char* v = getenv(name.c_str())) before = v;
    if (value != nullptr) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EnvChange(const EnvChange&) = delete;
  ~EnvChange() {
    if (before) {
      setenv(name.c_str(), before->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// One standard stream sent to a temporary file while alive.
struct Captured {
  int fd;
  FILE* file = tmpfile();
  utils::Fd saved;  // the stream itself, while it points at the file
  explicit Captured(int which) : fd(which) {
    fflush(nullptr);
    saved.Reset(dup(fd));
    if (file != nullptr) dup2(fileno(file), fd);
  }
  Captured(const Captured&) = delete;
  std::string Text() {
    fflush(nullptr);
    if (saved.Valid()) dup2(saved.Get(), fd);
    std::string out;
    if (file == nullptr) return out;
    rewind(file);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    return out;
  }
  ~Captured() {
    if (saved.Valid()) dup2(saved.Get(), fd);
    if (file != nullptr) fclose(file);
  }
};

}  // namespace

RunResult RunHere(const std::vector<std::string>& args, const std::string& cwd, const utils::Clock& clock,
                  const Env& env) {
  static const char* const kDropped[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                         "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::unique_ptr<EnvChange>> changes;
  for (const char* d : kDropped) changes.push_back(std::make_unique<EnvChange>(d, nullptr));
  for (const auto& [name, value] : env) changes.push_back(std::make_unique<EnvChange>(name, &value));
  char here[4096];
  const bool moved = !cwd.empty() && getcwd(here, sizeof here) != nullptr && chdir(cwd.c_str()) == 0;
  RunResult r;
  {
    Captured out(1), err(2);
    r.status = cli::Main(args, clock);
    r.out = out.Text();
    r.err = err.Text();
  }
  if (moved && chdir(here) != 0) r.status = -1;
  while (!changes.empty()) changes.pop_back();  // the latest change first
  return r;
}

}  // namespace e2e
