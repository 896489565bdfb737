// Downloads from the local service through a proxy on loopback that cuts, stalls or rewrites
// what passes: the client resumes where the cut stopped and ends as a healthy run would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "service.h"

namespace e2e {
namespace {

const std::string kAkey = "net-akey";
const std::string kSkey = "net-secret-7c3e";

// The cutting proxy (test/support/cutproxy.py) on a fixed port, started again for each rule.
struct CutProxy {
  int port = FreePort();
  int to = 0;
  pid_t pid = -1;

  // False when it did not accept connections within 10 s.
  bool Start(const std::vector<std::string>& rules) {
    Stop();
    std::vector<std::string> all = {"python3", std::string(KELVANE_SOURCE_DIR) + "/test/support/cutproxy.py",
                                    "--listen", std::to_string(port), "--to", std::to_string(to)};
    all.insert(all.end(), rules.begin(), rules.end());
    pid = StartListening(all, {port});
    return pid > 0;
  }
  void Stop() { StopChild(&pid); }
  ~CutProxy() { Stop(); }
};

// The download requests in the service's log ("GET <path> <status> ..."), their statuses in order.
std::vector<std::string> Downloads(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(log)) {
    size_t at = line.find(" GET /");
    if (at == std::string::npos || line.find(" GET /api/") != std::string::npos) continue;
    size_t sp = line.find(' ', at + 5);
    out.push_back(line.substr(sp + 1, 3));
  }
  return out;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Network, ACutOrStalledDownloadIsResumedWhereItStopped) {
  TempDir dir;
  // An input of 3 MiB of bytes that do not compress: the result is as large.
  std::string bytes(3 << 20, '\0');
  std::mt19937 random(26);
  for (char& b : bytes) b = char(random());
  WriteFile(dir / "assets.bin", bytes);
  WriteFile(dir / "AndroidManifest.xml", "<manifest package=\"example.net\"/>\n");
  ASSERT_EQ(std::system(("cd '" + dir.path + "' && cmake -E tar cf app.apk --format=zip AndroidManifest.xml assets.bin")
                            .c_str()),
            0);

  // The service gives the proxy's address for its files; the client asks the service itself.
  CutProxy proxy;
  proxy.to = FreePort();
  ASSERT_TRUE(proxy.Start({}));
  const std::string data = dir / "data";
  LocalService svc({"--account", kAkey + ":" + kSkey, "--listen", "127.0.0.1:" + std::to_string(proxy.to),
                    "--public-url", "http://127.0.0.1:" + std::to_string(proxy.port), "--data-dir", data});
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.to);
  ASSERT_TRUE(Accepts(proxy.to)) << svc.Log();
  auto client = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-url", url, "-akey", kAkey, "-skey", kSkey};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::Run(all, dir.path);
  };
  RunResult first = client({"-v", "-i", "app.apk", "-o", "out/first.apk"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto at = first.err.find("[DEBUG] TaskId is ");
  ASSERT_NE(at, std::string::npos);
  const std::string task = first.err.substr(at + 18, first.err.find('\n', at) - at - 18);
  const std::string result = ReadFile(dir / "out/first.apk");
  ASSERT_GT(result.size(), bytes.size());
  std::string stored;
  for (auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_regular_file() && e.file_size() == result.size() && ReadFile(e.path()) == result) stored = e.path();
  }
  ASSERT_FALSE(stored.empty());
  const std::string size = std::to_string(result.size());

  struct Case {
    const char* name;
    std::vector<std::string> rules;
    bool cached;                            // the protect job with its cached lookup, else -g
    std::vector<std::string> statuses;      // of the download requests, in order
    std::vector<std::string> lines;         // in the client's log
  } cases[] = {
      {"cut once", {"--cut-first", "1048576"}, false, {"200", "206"},
       {"[INFO] download cut at ", " of " + size + " bytes (transfer closed with ", "asking for the rest\n"}},
      {"cut every MiB", {"--cut-every", "1048576"}, false, {"200", "206", "206", "206"}, {"asking for the rest\n"}},
      {"stalled, then closed", {"--stall-first", "1048576", "--stall-seconds", "2"}, false, {"200", "206"},
       {"asking for the rest\n"}},
      {"ranges ignored", {"--strip-range", "--cut-first", "1048576"}, false, {"200", "200"},
       {"(the server sent the whole file again)\n"}},
      {"file changed", {"--touch", stored, "--cut-first", "1048576"}, false, {"200", "200"},
       {"download starts over at byte 0 after "}},
      {"cached task cut once", {"--cut-first", "1048576"}, true, {"200", "206"}, {"cache found:" + task}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(proxy.Start(c.rules));
    const size_t logged = Downloads(svc.Log()).size();
    const std::string out = std::string("out/") + c.name + ".apk";
    RunResult r = c.cached ? client({"-v", "-i", "app.apk", "-o", out}) : client({"-g", task, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / out) == result, true);
    // A cut request is logged once the service's write fails, which may come a moment later.
    std::vector<std::string> seen;
    for (int i = 0; i < 500; ++i) {
      seen = Downloads(svc.Log());
      seen.erase(seen.begin(), seen.begin() + long(logged));
      if (seen.size() >= c.statuses.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.statuses) << svc.Log();
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "[INFO] Verifying md5 checksum success\n")) << r.err;
    EXPECT_FALSE(Has(r.err, kSkey));
  }
  // One task in all: the cached task's resumed download left the upload out.
  EXPECT_EQ(Count(svc.Log(), " POST /api/v5/apk "), 1u) << svc.Log();
}

}  // namespace
}  // namespace e2e
