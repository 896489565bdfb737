// The secret key only ever enters signatures: a sweep over every job and failure path shows it in
// no output stream, no file the program writes and no request the service receives.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonparse.h"
#include "service.h"
#include "textmatch.h"
#include "utils/utils.h"

namespace e2e {
namespace {

const std::string kSecret = "SKEY-7c1d-do-not-leak";
const std::string kTail = "7c1d-do-not-leak";  // a key cut short still must not show
const std::string kInput = "input apk bytes for the sweep";
const std::string kFile = "protected bytes of the sweep";

bool Leaks(const std::string& text) { return Has(text, kSecret) || Has(text, kTail); }

struct SecretSweep : ::testing::Test {
  Server s;
  TempDir dir;
  std::vector<Received> posts;  // every POST body, whatever its path
  std::string cached_json, status_json;
  std::pair<int, std::string> upload_reply, key_reply;
  int file_code = 200;

  void SetUp() override {
    for (const char* path : {"/api/v5/apk/cached", "/api/v5/apk", "/api/v5/apk/genkey"}) {
      std::string p = path;
      PostRaw(s, path, &posts, [this, p](const httplib::Request&, httplib::Response& res) {
        if (p == "/api/v5/apk/cached") Reply(res, cached_json);
        if (p == "/api/v5/apk") Reply(res, upload_reply.second, upload_reply.first);
        if (p == "/api/v5/apk/genkey") Reply(res, key_reply.second, key_reply.first);
      });
    }
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, status_json);
    });
    s.svr.Get("/files/f.apk", [this](const httplib::Request&, httplib::Response& res) {
      res.status = file_code;
      res.set_content(kFile, "application/octet-stream");
    });
    s.Start();
    WriteFile(dir / "in.apk", kInput);
  }

  // Replies under which every job succeeds.
  void GoodReplies() {
    cached_json = R"({"success":true,"data":{}})";
    upload_reply = {200, R"({"success":true,"data":{"taskId":"t-1"}})"};
    status_json = Complete("t-1", s.URL(), "/files/f.apk", Md5Hex(kFile));
    key_reply = {200, R"({"success":true,"data":{"taskId":"k","path":"/files/f.apk","md5":")" + Md5Hex(kFile) +
                          R"(","key":"K-1"}})"};
    file_code = 200;
  }
};

TEST_F(SecretSweep, KeyAppearsOnlyInsideSignatures) {
  const std::string u = s.URL();
  const std::vector<std::string> protect = {"-url", u, "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o",
                                            "out/p.apk", "-v"};
  const std::vector<std::string> fetch = {"-url", u, "-akey", "AK", "-skey", kSecret, "-g", "t-1", "-o", "out/g.apk",
                                          "-v"};
  const std::vector<std::string> key = {"-url", u, "-akey", "AK", "-skey", kSecret, "-o", "out/k.zip",
                                        "-type", "wbaes", "-v"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> setup;  // changes to the good replies
    int status;
  } cases[] = {
      {"protect, cache miss", protect, nullptr, 0},
      {"protect, cache hit", protect, [&] { cached_json = R"({"success":true,"data":{"task_id":"t-1"}})"; }, 0},
      {"protect, -nocache, key after =",
       {"-url", u, "-akey", "AK", "-skey=" + kSecret, "-i", "in.apk", "-o", "out/n.apk", "-v", "-nocache"}, nullptr, 0},
      {"protect, sign refused", with(protect, {"-nocache"}),
       [&] { upload_reply = {200, R"({"success":false,"message":"check sign error"})"}; }, 10},
      {"protect, quota refused", with(protect, {"-nocache"}),
       [&] { upload_reply = {400, R"({"message":"upload overload"})"}; }, 3},
      {"protect, upload fails twice", with(protect, {"-nocache"}), [&] { upload_reply = {500, "busy"}; }, 7},
      {"protect, digest mismatch", with(protect, {"-nocache"}),
       [&] { status_json = Complete("t-1", u, "/files/f.apk", "0123"); }, 20},
      {"protect, status query refused", with(protect, {"-nocache"}),
       [&] { status_json = R"({"success":false,"message":"no such task"})"; }, 16},
      {"protect, missing input", {"-url", u, "-akey", "AK", "-skey", kSecret, "-i", "gone.apk", "-o", "o.apk", "-v"},
       nullptr, 1},
      {"protect, no input option", {"-url", u, "-akey", "AK", "-skey", kSecret, "-o", "o.apk", "-v"}, nullptr, 1},
      {"-g, done", fetch, nullptr, 0},
      {"-g, file server 404", fetch, [&] { file_code = 404; }, 20},
      {"wbaes, ready", key, nullptr, 0},
      {"wbaes, sign refused", key,
       [&] { key_reply = {200, R"({"success":false,"message":"check sign error"})"}; }, 10},
      {"wbaes, unknown refusal", key, [&] { key_reply = {400, R"({"message":"nope"})"}; }, 16},
      {"wbaes, archive check fails", key,
       [&] { key_reply = {200, R"({"success":true,"data":{"taskId":"k","path":"/files/f.apk","md5":"x"}})"}; }, 20},
      // The one run that sleeps: the package is never ready within the shortest limit.
      {"wbaes, not ready at the time limit", with(key, {"-t", "0"}),
       [&] { key_reply = {200, R"({"success":true})"}; }, 16},
      {"missing -o", {"-url", u, "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-v"}, nullptr, 1},
      {"missing -akey", {"-url", u, "-skey", kSecret, "-i", "in.apk", "-o", "o.apk", "-v"}, nullptr, 1},
      {"undefined option", {"-url", u, "-akey", "AK", "-skey", kSecret, "-bogus", "-o", "o.apk"}, nullptr, 2},
      {"value of the wrong type", {"-skey", kSecret, "-akey", "AK", "-t", "soon", "-o", "o.apk"}, nullptr, 2},
      {"bad service address", {"-url", "::nowhere", "-akey", "AK", "-skey", kSecret, "-o", "o.apk", "-v"}, nullptr, 1},
      {"help", {"-skey", kSecret, "-h"}, nullptr, 0},
      {"version", {"-skey", kSecret, "-V"}, nullptr, 0},
  };
  for (auto& c : cases) {
    GoodReplies();
    if (c.setup) c.setup();
    RunResult r = e2e::Run(c.args, dir.path, 60);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_FALSE(Leaks(r.out)) << c.name;
    EXPECT_FALSE(Leaks(r.err)) << c.name;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
      if (!e.is_regular_file()) continue;
      EXPECT_FALSE(Leaks(ReadFile(e.path().string()))) << c.name << ": " << e.path();
    }
  }

  // Nothing the service received holds the key: address, headers, bodies and form parts.
  for (auto& seen : s.Requests()) {
    EXPECT_FALSE(Leaks(seen.path + "?" + seen.query)) << seen.path;
    for (auto& [name, value] : seen.headers) EXPECT_FALSE(Leaks(name + ": " + value)) << seen.path;
  }
  // Every signature is the MD5 of a text that holds the key: the file's or the key package's.
  const std::string file_sign = Md5Hex("AK" + Md5Hex(kInput) + kSecret);
  const std::string key_sign = Md5Hex("AK" + std::string(utils::kKeySignSeparator) + kSecret);
  int file_signs = 0, key_signs = 0;
  for (auto& post : posts) {
    EXPECT_FALSE(Leaks(post.body));
    if (!post.body.empty()) {  // the cached lookup
      EXPECT_EQ(testjson::Parse(post.body)["sign"], file_sign);
      ++file_signs;
    }
    for (auto& part : post.parts) {
      EXPECT_FALSE(Leaks(part.name + part.filename + part.content_type + part.value)) << part.name;
      if (part.name != "sign") continue;
      EXPECT_TRUE(part.value == file_sign || part.value == key_sign) << part.value;
      file_signs += part.value == file_sign;
      key_signs += part.value == key_sign;
    }
  }
  EXPECT_GT(file_signs, 0);
  EXPECT_GT(key_signs, 0);
}

// While a job waits for its task, other local users see its arguments (`ps`,
// /proc/PID/cmdline): the key's bytes are overwritten there, every other argument stays.
TEST_F(SecretSweep, KeyIsNotInTheArgumentListWhileWaiting) {
  GoodReplies();
  status_json = Running("t-1");
  const std::string hidden(kSecret.size(), 'x');
  struct Case {
    std::vector<std::string> key_args;  // how the key is given
    std::vector<std::string> shown;     // the same arguments as /proc shows them
  } cases[] = {
      {{"-skey", kSecret}, {"-skey", hidden}},
      {{"-skey=" + kSecret}, {"-skey=" + hidden}},
      {{"--skey", kSecret}, {"--skey", hidden}},
      {{"--skey=" + kSecret}, {"--skey=" + hidden}},
      // "-skey" here is the value of -shell, not the option: only the real key is hidden.
      {{"-shell", "-skey", "-skey", kSecret}, {"-shell", "-skey", "-skey", hidden}},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-i", "in.apk", "-o", "p.apk", "-nocache"};
    args.insert(args.end(), c.key_args.begin(), c.key_args.end());
    size_t polls_before = s.Requests("/api/v5/apk/status").size();
    std::atomic<int> pid{0};
    RunResult r;
    std::thread job([&] { r = e2e::Run(args, dir.path, 60, &pid); });
    // Once the job polls, it has long passed its start-up.
    for (int i = 0; i < 20000 && s.Requests("/api/v5/apk/status").size() == polls_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid.load()) + "/cmdline");
    std::string limits = ReadFile("/proc/" + std::to_string(pid.load()) + "/limits");
    if (pid.load() > 0) kill(pid.load(), SIGKILL);
    job.join();

    std::vector<std::string> want = {KELVANE_BIN};
    want.insert(want.end(), args.begin(), args.end() - std::ptrdiff_t(c.key_args.size()));
    want.insert(want.end(), c.shown.begin(), c.shown.end());
    std::vector<std::string> got;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      got.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(got, want) << c.key_args[0];
    EXPECT_FALSE(Leaks(cmdline)) << c.key_args[0];
    // No core file could hold the key either.
    EXPECT_TRUE(textmatch::Contains(limits, "Max core file size +0 +0 ")) << limits;
    EXPECT_FALSE(Leaks(r.err)) << c.key_args[0];
  }
}

// A password in the service address reaches the service (basic authentication) but no log line.
TEST_F(SecretSweep, PasswordInTheAddressIsMasked) {
  GoodReplies();
  const std::string pw = "Pw-9e2f-hidden";
  std::string url = s.URL();
  url.insert(std::string("http://").size(), "user:" + pw + "@");
  RunResult r = e2e::Run({"-url", url, "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "p.apk", "-v"},
                         dir.path, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.out + r.err, pw)) << r.err;
  EXPECT_TRUE(Has(r.err, "http://user:***@127.0.0.1:")) << r.err;
  std::vector<Seen> seen = s.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(Header(seen[0], "Authorization"), "Basic dXNlcjpQdy05ZTJmLWhpZGRlbg==");
}

}  // namespace
}  // namespace e2e
