// Broken networks and hostile replies: every job must end with its status, keep an existing
// output as it was and leave no temporary file behind.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "rawserver.h"
#include "recordedclock.h"
#include "service.h"
#include "testca.h"
#include "textmatch.h"

namespace e2e {
namespace {

const std::string kSecret = "Fault-Secret-4b2";
const std::string kPrevious = "previous result";
const std::string kJsonType = "application/json";
// The line after a completed task's failed download, in every job but the key package.
const std::string kNamesTask =
    "[INFO] task is complete but its file was not saved, you can try download it by -g flag and taskID: t-1";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 31 + i / 977) & 0xFF);
  return s;
}
const std::string kResult = Pattern(256 * 1024);

enum class Job { Fetch, Protect, Key, ProtectCached };

const char* Name(Job j) {
  return j == Job::Fetch ? "-g" : j == Job::Protect ? "protect" : j == Job::Key ? "wbaes" : "protect with the cache";
}

// A raw reply head: status line, the given header lines, blank line.
std::string Head(const std::string& status, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
}

// Reads the rest of a request whose first bytes `head` (its head at least) were read already:
// a body declared by Content-Length, or a chunked one up to its last chunk.
void DrainBody(int fd, const std::string& head) {
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string lower = head.substr(0, end);
  for (auto& c : lower) c = char(tolower(c));
  size_t cl = lower.find("content-length: ");
  if (cl != std::string::npos) {
    size_t want = std::stoul(lower.substr(cl + 16));
    size_t have = head.size() - end - 4;
    if (want > have) ReadAtLeast(fd, want - have);
  } else if (Has(lower, "transfer-encoding: chunked") && !Has(head.substr(end), "\r\n0\r\n\r\n")) {
    ReadUntil(fd, "\r\n0\r\n\r\n", size_t(64) << 20);
  }
}

// Reads one whole request.
void DrainRequest(int fd) { DrainBody(fd, ReadUntil(fd, "\r\n\r\n")); }

// A scripted service on 127.0.0.1 whose replies each test sets; the file server is part of it.
struct Faults : ::testing::Test {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Server s;
  TempDir dir;
  std::vector<Received> uploads, keys, lookups;
  Handler upload_reply, status_reply, key_reply, cached_reply;
  Env env;  // added to the program's environment

  static Handler Json(int code, const std::string& body) {
    return [code, body](const httplib::Request&, httplib::Response& res) { Reply(res, body, code); };
  }
  static std::string KeyReady(const std::string& path) {
    return R"({"success":true,"data":{"taskId":"k-1","path":")" + path + R"(","md5":")" + Md5Hex(kResult) +
           R"(","key":"K-1"}})";
  }

  void SetUp() override {
    PostRaw(s, "/api/v5/apk", &uploads, [this](auto& req, auto& res) { upload_reply(req, res); });
    PostRaw(s, "/api/v5/apk/genkey", &keys, [this](auto& req, auto& res) { key_reply(req, res); });
    PostRaw(s, "/api/v5/apk/cached", &lookups, [this](auto& req, auto& res) { cached_reply(req, res); });
    s.svr.Get("/api/v5/apk/status", [this](auto& req, auto& res) { status_reply(req, res); });
    s.svr.Get("/files/r.apk", [](auto&, httplib::Response& res) {
      res.set_content(kResult, "application/octet-stream");
    });
    s.Start();
    upload_reply = Json(200, R"({"success":true,"data":{"taskId":"t-1"}})");
    status_reply = Json(200, Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult)));
    key_reply = Json(200, KeyReady("/files/r.apk"));
    cached_reply = Json(200, R"({"success":true,"data":{}})");
    WriteFile(dir / "in.apk", "input apk bytes");
  }

  // Runs a job against the service at `url` with "out.apk" as the output.
  // When set, runs are made in this process with their pauses recorded here instead of waited.
  testutil::RecordedClock* here = nullptr;

  RunResult Run(Job job, const std::string& url, std::vector<std::string> extra = {},
                std::atomic<int>* started = nullptr) {
    std::vector<std::string> args = {"-url", url, "-akey", "AK", "-o", "out.apk"};
    if (job == Job::Fetch) args.insert(args.end(), {"-g", "t-1"});
    if (job == Job::Protect) args.insert(args.end(), {"-skey", kSecret, "-i", "in.apk", "-nocache"});
    if (job == Job::ProtectCached) args.insert(args.end(), {"-skey", kSecret, "-i", "in.apk"});
    if (job == Job::Key) args.insert(args.end(), {"-skey", kSecret, "-type", "wbaes"});
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = here != nullptr ? e2e::RunHere(args, dir.path, here->Clock(), env)
                                  : e2e::RunWithEnv(args, env, dir.path, 60, started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(Has(r.out, kSecret));
    EXPECT_FALSE(Has(r.err, kSecret));
    return r;
  }

  // A JSON reply of about `size` bytes, streamed: `head`, then "x" bytes, then `tail`.
  static Handler Huge(const std::string& head, const std::string& tail, size_t size) {
    return [=](const httplib::Request&, httplib::Response& res) {
      static const std::string xs(1 << 20, 'x');
      const size_t filler = size - head.size() - tail.size();
      size_t total = head.size() + filler + tail.size();
      res.set_content_provider(total, kJsonType, [=](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        if (offset < head.size() + filler)
          return sink.write(xs.data(), std::min(xs.size(), head.size() + filler - offset));
        size_t t = offset - head.size() - filler;
        return sink.write(tail.data() + t, tail.size() - t);
      });
    };
  }

  // The output still holds what was there before the run, and no temporary file is left.
  void ExpectUntouched(const std::string& label) {
    std::string now = ReadFile(dir / "out.apk");
    EXPECT_TRUE(now == kPrevious) << label << ": the output now holds " << now.size() << " bytes";
    for (auto& e : std::filesystem::directory_iterator(dir.path))
      EXPECT_FALSE(Has(e.path().filename().string(), ".kelvane-")) << label << ": " << e.path();
  }
};

// The file server breaks off its reply; each job reports the failure and keeps the old output.
TEST_F(Faults, BrokenDownloadsNeverTouchTheOutput) {
  const std::string size = std::to_string(kResult.size());
  struct Fault {
    const char* name;
    std::string reply;
  } faults[] = {
      {"body cut short", Head("200 OK", "Content-Length: " + size + "\r\n") + kResult.substr(0, kResult.size() / 2)},
      // Every byte of the file arrives and matches its digest, but the length promised more.
      {"length that lies", Head("200 OK", "Content-Length: " + std::to_string(kResult.size() + 100) + "\r\n") + kResult},
      {"chunked body cut", Head("200 OK", "Transfer-Encoding: chunked\r\n") + "10\r\n" + kResult.substr(0, 16) + "\r\n"},
      {"closed without a reply", ""},
      {"status line cut", "HTTP/1.1 20"},
  };
  testutil::RecordedClock clock;
  here = &clock;
  for (auto& f : faults) {
    for (Job job : {Job::Fetch, Job::Protect, Job::Key}) {
      std::string label = std::string(f.name) + ", " + Name(job);
      clock.slept.clear();
      // The key archive comes from the service address itself, so there the raw server also
      // answers the key package request properly.
      RawServer raw([&](int fd) {
        std::string head = ReadUntil(fd, "\r\n\r\n");
        if (Has(head, "/genkey")) {
          DrainBody(fd, head);
          std::string body = KeyReady("/r.apk");
          WriteAll(fd, Head("200 OK", "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n") +
                           body);
          return;
        }
        WriteAll(fd, f.reply);
      });
      status_reply = Json(200, Complete("t-1", raw.URL(), "/r.apk", Md5Hex(kResult)));
      WriteFile(dir / "out.apk", kPrevious);
      RunResult r = Run(job, job == Job::Key ? raw.URL() : s.URL());
      EXPECT_EQ(r.status, 20) << label << "\n" << r.err;
      std::string msgs = Joined(Messages(r.err));
      if (job == Job::Key) {
        EXPECT_TRUE(Has(msgs, "[ERROR] task failed\n")) << label << "\n" << msgs;
      } else {
        EXPECT_TRUE(Has(msgs, "[ERROR] download failed, ")) << label << "\n" << msgs;
      }
      if (job == Job::Protect) {
        EXPECT_TRUE(Has(msgs, "[INFO] Failed to download packed file.\n")) << label;
      }
      // The task is complete and its file kept: the last line names it for a later -g.
      if (job != Job::Key) {
        EXPECT_EQ(Messages(r.err).back(), kNamesTask) << label << "\n" << msgs;
      }
      EXPECT_FALSE(Has(msgs, "Done, file saved")) << label;
      // A reply with a head is asked for again (its rest, or the whole file after nothing came);
      // a server that answers with the whole broken file again is given one fresh start, then
      // given up. One that breaks off before its head ends is asked again after 1, 2 and 4 s.
      const bool head = f.reply.find("\r\n\r\n") != std::string::npos;
      EXPECT_EQ(raw.Connections(), (job == Job::Key ? 1 : 0) + (head ? 3 : 4)) << label;
      if (!head) {
        EXPECT_EQ(clock.slept, (std::vector<int64_t>{1, 2, 4})) << label;
      }
      ExpectUntouched(label);
    }
  }
}

TEST_F(Faults, RedirectedDownloads) {
  Server other;
  other.svr.Get("/files/moved.apk", [](auto&, httplib::Response& res) {
    res.set_content(kResult, "application/octet-stream");
  });
  other.Start();
  s.svr.Get("/files/old.apk", [&](auto&, httplib::Response& res) {
    res.set_redirect(other.URL() + "/files/moved.apk", 302);
  });
  status_reply = Json(200, Complete("t-1", s.URL(), "/files/old.apk", Md5Hex(kResult)));
  key_reply = Json(200, KeyReady("/files/old.apk"));
  for (Job job : {Job::Fetch, Job::Key}) {
    WriteFile(dir / "out.apk", kPrevious);
    RunResult r = Run(job, s.URL());
    EXPECT_EQ(r.status, 0) << Name(job) << "\n" << r.err;
    EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult) << Name(job);
  }
  EXPECT_EQ(s.Requests("/files/old.apk").size(), 2u);
  EXPECT_EQ(other.Requests("/files/moved.apk").size(), 2u);

  // A redirect loop is given up after a bounded number of hops.
  s.svr.Get("/files/loop.apk", [](auto&, httplib::Response& res) { res.set_redirect("/files/loop.apk", 302); });
  status_reply = Json(200, Complete("t-1", s.URL(), "/files/loop.apk", Md5Hex(kResult)));
  WriteFile(dir / "out.apk", kPrevious);
  RunResult r = Run(Job::Fetch, s.URL());
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_TRUE(Has(Joined(Messages(r.err)), "[ERROR] download failed, too many redirects (more than 10; a redirect "
                                           "loop?), the last to /files/loop.apk\n")) << r.err;
  EXPECT_LE(s.Requests("/files/loop.apk").size(), 11u);
  ExpectUntouched("redirect loop");
}

// Requests whose reply never completes: cut off while sending or receiving, or too slow.
TEST_F(Faults, RepliesThatNeverComplete) {
  const std::string promise = Head("200 OK", "Content-Type: application/json\r\nContent-Length: 100\r\n") +
                              R"({"success":tr)";
  auto reply_cut = [&](int fd) {
    DrainRequest(fd);
    WriteAll(fd, promise);
  };
  std::vector<size_t> read_sizes;
  struct Case {
    const char* name;
    Job job;
    std::vector<std::string> extra;
    RawServer::Script script;
    int status, connections;
    std::string line;
  } cases[] = {
      // A reply that breaks off is a reply that never came: asked once more after 2 s.
      {"status reply cut after its head", Job::Fetch, {"-v"}, reply_cut, 16, 2,
       "[DEBUG] read response body failed. "},
      // No head at all counts as no reply: the query is sent once more after 2 s.
      {"status line cut", Job::Fetch, {}, [](int fd) { ReadUntil(fd, "\r\n\r\n"); WriteAll(fd, "HTTP/1.1 2"); }, 16, 2,
       "[ERROR] check pack status error"},
      {"upload cut off mid-body", Job::Protect, {},
       [&](int fd) { read_sizes.push_back(ReadAtLeast(fd, 256 * 1024).size()); }, 7, 2,
       "[INFO] Failed to upload file.\n"},
      // A reply that breaks off is reported by the transport's error, not as the JSON it did not
      // finish; once the whole form went out, the file is not sent a second time.
      {"upload reply cut", Job::Protect, {}, reply_cut, 7, 1,
       "[ERROR] error: transfer closed with 87 bytes remaining to read\n[ERROR] the upload may have created a task"},
      {"upload reply too slow", Job::Protect, {"-ut", "1"}, [](int fd) { WaitForClose(fd, 5000); }, 7, 1,
       "timed out"},
      // A service may refuse as soon as it has the head, without reading the body.
      {"refusal before the body was read", Job::Protect, {}, [](int fd) {
         ReadUntil(fd, "\r\n\r\n");
         std::string body = R"({"message":"upload overload"})";
         WriteAll(fd, Head("400 Bad Request", "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n") + body);
         WaitForClose(fd, 5000);
       }, 3, 1, "[ERROR] upload overload\n"},
      {"key reply cut", Job::Key, {}, reply_cut, 16, 1, "[ERROR] error: transfer closed with 87 bytes remaining"},
      {"key reply too slow", Job::Key, {"-ut", "1"}, [](int fd) { WaitForClose(fd, 5000); }, 16, 1, "timed out"},
  };
  // A large input, so that an upload cut off early really is in the middle of its body.
  WriteFile(dir / "in.apk", Pattern(8 << 20));
  for (auto& c : cases) {
    RawServer raw(c.script);
    WriteFile(dir / "out.apk", kPrevious);
    RunResult r = Run(c.job, raw.URL(), c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(raw.Connections(), c.connections) << c.name;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.line)) << c.name << "\n" << msgs;
    ExpectUntouched(c.name);
  }
  ASSERT_EQ(read_sizes.size(), 2u);
  for (size_t n : read_sizes) EXPECT_EQ(n, 256u * 1024) << "the server should have cut the body off";
}

// Replies that arrive whole but are empty, malformed, mistyped or not valid UTF-8.
TEST_F(Faults, HostileJsonReplies) {
  enum Target { kStatus, kUpload, kKey };
  std::string deep = R"({"success":true,"data":{"task_id":)" + std::string(100000, '[') + std::string(100000, ']') +
                     "}}";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    Job job;
    Target target;
    int code;
    std::string body;
    int status;
    size_t requests;  // made to the target
    std::string lines;
  } cases[] = {
      {"empty status reply", Job::Fetch, kStatus, 200, "", 16, 1, "[ERROR] error: json: "},
      {"invalid UTF-8 in a refusal", Job::Fetch, kStatus, 200, "{\"success\":false,\"message\":\"bad \xff\xfe byte\"}",
       16, 1, "[ERROR] error: bad " + fffd + fffd + " byte\n[INFO] Protection task failed: bad " + fffd + fffd + " byte\n"},
      {"invalid UTF-8 in a 400 message", Job::Fetch, kStatus, 400, "{\"message\":\"quota\xc3\"}", 16, 1,
       "[INFO] Protection task failed: quota" + fffd + "\n"},
      {"escaped lone surrogate", Job::Fetch, kStatus, 200, R"({"success":false,"message":"a\ud800b"})", 16, 1,
       "[ERROR] error: a" + fffd + "b\n"},
      {"number out of range", Job::Fetch, kStatus, 200, R"({"success":true,"data":{"status":1e400}})", 16, 1,
       "[ERROR] error: json: "},
      {"number as the task ID", Job::Fetch, kStatus, 200, R"({"success":true,"data":{"task_id":7,"status":100}})", 16,
       1, "[ERROR] error: json: cannot unmarshal number into field task_id of type string\n"},
      {"number as the message", Job::Fetch, kStatus, 200, R"({"success":false,"message":404})", 16, 1,
       "[ERROR] error: json: cannot unmarshal number into field message of type string\n"},
      {"deeply nested task ID", Job::Fetch, kStatus, 200, deep, 16, 1,
       "[ERROR] error: json: cannot unmarshal array into field task_id of type string\n"},
      {"text as the status, after an upload", Job::Protect, kStatus, 200, R"({"success":true,"data":{"status":"0"}})",
       16, 1, "[ERROR] error: json: cannot unmarshal string into field status of type int64\n"},
      {"empty upload reply", Job::Protect, kUpload, 200, "", 7, 2, "[ERROR] error: json: "},
      {"number as the upload message", Job::Protect, kUpload, 200, R"({"success":false,"message":7})", 7, 2,
       "[ERROR] error: json: cannot unmarshal number into field message of type string\n"},
      {"refusal with an invalid byte after it", Job::Protect, kUpload, 200,
       "{\"success\":false,\"message\":\"user expired \xff\"}", 4, 1, "[ERROR] message: user expired " + fffd + "\n"},
      {"400 refusal with a cut character", Job::Protect, kUpload, 400, "{\"message\":\"upload overload\xc3\"}", 3, 1,
       "[ERROR] upload overload" + fffd + "\n"},
      // The invalid byte stays (as U+FFFD), so the text is no longer the exact refusal.
      {"invalid byte before an exact refusal", Job::Protect, kUpload, 200,
       "{\"success\":false,\"message\":\"\xffhas protected\"}", 7, 2, "[ERROR] message: " + fffd + "has protected\n"},
      {"empty key reply", Job::Key, kKey, 200, "", 16, 1, "[ERROR] error: json: "},
      {"number as the key", Job::Key, kKey, 200, R"({"success":true,"data":{"taskId":"k","key":5}})", 16, 1,
       "[ERROR] error: json: cannot unmarshal number into data value of type string\n"},
      {"invalid byte after an exact key refusal", Job::Key, kKey, 200,
       "{\"success\":false,\"message\":\"check sign error\xff\"}", 16, 1,
       "[ERROR] message: check sign error" + fffd + "\n"},
  };
  for (auto& c : cases) {
    Handler good_status = status_reply, good_upload = upload_reply, good_key = key_reply;
    Handler& target = c.target == kStatus ? status_reply : c.target == kUpload ? upload_reply : key_reply;
    target = Json(c.code, c.body);
    size_t before = s.Requests(c.target == kStatus   ? "/api/v5/apk/status"
                               : c.target == kUpload ? "/api/v5/apk"
                                                     : "/api/v5/apk/genkey")
                        .size();
    WriteFile(dir / "out.apk", kPrevious);
    RunResult r = Run(c.job, s.URL());
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.lines)) << c.name << "\n" << msgs;
    size_t after = s.Requests(c.target == kStatus   ? "/api/v5/apk/status"
                              : c.target == kUpload ? "/api/v5/apk"
                                                    : "/api/v5/apk/genkey")
                       .size();
    EXPECT_EQ(after - before, c.requests) << c.name;
    ExpectUntouched(c.name);
    status_reply = good_status;
    upload_reply = good_upload;
    key_reply = good_key;
  }
}

// Replies just under the size cap, streamed by the server, are read and decoded like small ones.
TEST_F(Faults, LargeRepliesUnderTheCapAreHandled) {
  const size_t size = (size_t(16) << 20) - 1024;
  upload_reply = Huge(R"({"success":true,"message":")", R"(","data":{"taskId":"t-1"}})", size);
  std::string complete = Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult));
  status_reply = Huge(R"({"success":true,"message":")", "\"," + complete.substr(complete.find("\"data\"")), size);
  RunResult r = Run(Job::Protect, s.URL());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 4096u);
  EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult);
}

// Replies meant to harm: control bytes for the terminal, oversize bodies, replies cut after
// their JSON, redirects that leave https or never end, a 307 on the key package request.
TEST_F(Faults, HostileReplies) {
  // An https service whose every answer redirects to the plain http one.
  std::string ca_dir = dir / "ca";
  ASSERT_EQ(::mkdir(ca_dir.c_str(), 0755), 0);
  testca::TestCA ca;
  std::string ca_err;
  ASSERT_TRUE(testca::Make(ca_dir, &ca, &ca_err)) << ca_err;
  httplib::SSLServer tls(ca.cert.c_str(), ca.key.c_str());
  ASSERT_TRUE(tls.is_valid());
  int tls_hits = 0;
  auto to_plain = [&](const httplib::Request& req, httplib::Response& res) {
    ++tls_hits;
    res.set_redirect(s.URL() + req.target, req.method == "POST" ? 307 : 302);
  };
  tls.Get(".*", to_plain);
  tls.Post(".*", to_plain);
  int tls_port = tls.bind_to_any_port("127.0.0.1");
  std::thread tls_thread([&] { tls.listen_after_bind(); });
  struct StopTls {
    httplib::SSLServer& svr;
    std::thread& t;
    ~StopTls() {
      svr.stop();
      t.join();
    }
  } stop_tls{tls, tls_thread};
  ASSERT_TRUE(testca::WaitUntilRunning(tls));
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(tls_port);

  // A service that answers every request properly, except that the reply to `lie_path` declares
  // 10 bytes more than its complete JSON.
  std::string lie_path;
  std::map<std::string, int> raw_hits;
  RawServer raw([&](int fd) {
    std::string head = ReadUntil(fd, "\r\n\r\n");
    DrainBody(fd, head);
    size_t sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find_first_of(" ?", sp + 1) - sp - 1);
    ++raw_hits[path];
    std::string body = R"({"success":true,"data":{"taskId":"t-1"}})";
    if (path == "/api/v5/apk/status") body = Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult));
    if (path == "/api/v5/apk/genkey") body = KeyReady("/files/r.apk");
    if (path == "/files/r.apk") body = kResult;
    size_t declared = body.size() + (path == lie_path ? 10 : 0);
    WriteAll(fd, Head("200 OK", "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) +
                                    "\r\n") + body);
  }, 120);

  const size_t over = (size_t(16) << 20) + 1;
  const std::string big_head = R"({"success":true,"message":")";
  std::vector<Received> moved_keys;
  PostRaw(s, "/api/v5/apk/genkey-moved", &moved_keys, [](auto&, auto& res) { Reply(res, KeyReady("/files/r.apk")); });
  enum Where { kPlain, kTls, kRaw };
  struct Case {
    const char* name;
    Job job;
    Where where;
    std::function<void()> setup;
    int status;
    std::string lines;
    std::map<std::string, size_t> requests;  // requests each path of the plain service received
  } cases[] = {
      {"control bytes in a refusal", Job::Fetch, kPlain, [&] {
         status_reply = Json(200, R"({"success":false,"message":"\u001b]0;owned\u0007\u001b[2J\r\n[INFO] Verifying md5 checksum success"})");
       }, 16, "[ERROR] error: \\x1b]0;owned\\a\\x1b[2J\\r\\n[INFO] Verifying md5 checksum success\n", {}},
      // JSON allows line breaks between its tokens; the debug line shows the reply as it came.
      {"line breaks in a reply shown in debug lines", Job::Protect, kPlain, [&] {
         upload_reply = Json(200, "{\"success\":true,\r\n\"data\":{\"taskId\":\"t-1\"}}");
       }, 0, "[DEBUG] upload response: 200, {\"success\":true,\\r\\n\"data\"", {{"/api/v5/apk", 1}}},
      {"control bytes in a reply that is no JSON", Job::Fetch, kPlain, [&] {
         status_reply = Json(200, "\x1b[2J\x1b[H{");
       }, 16, "[DEBUG] packResp:200, \\x1b[2J\\x1b[H{\n", {}},
      {"status reply over the cap", Job::Fetch, kPlain, [&] { status_reply = Huge(big_head, "\"}", over); }, 16,
       "[INFO] Protection task failed: the reply is larger than 16 MiB\n", {{"/api/v5/apk/status", 1}}},
      {"upload reply over the cap", Job::Protect, kPlain, [&] { upload_reply = Huge(big_head, "\"}", over); }, 7,
       "[ERROR] error: the reply is larger than 16 MiB\n[ERROR] the upload may have created a task",
       {{"/api/v5/apk", 1}}},
      {"key reply over the cap", Job::Key, kPlain, [&] { key_reply = Huge(big_head, "\"}", over); }, 16,
       "[ERROR] error: the reply is larger than 16 MiB\n", {{"/api/v5/apk/genkey", 1}}},
      {"cached lookup reply over the cap", Job::ProtectCached, kPlain, [&] { cached_reply = Huge(big_head, "\"}", over); },
       0, "[DEBUG] read response body failed. the reply is larger than 16 MiB\n",
       {{"/api/v5/apk/cached", 1}, {"/api/v5/apk", 1}}},
      {"upload reply cut after its JSON", Job::Protect, kRaw, [&] { lie_path = "/api/v5/apk"; }, 0,
       "[DEBUG] TaskId is t-1\n", {}},
      {"key reply cut after its JSON", Job::Key, kRaw, [&] { lie_path = "/api/v5/apk/genkey"; }, 0,
       "[INFO] Key=K-1\n", {}},
      {"status reply cut after its JSON", Job::Fetch, kRaw, [&] { lie_path = "/api/v5/apk/status"; }, 16,
       "[DEBUG] read response body failed. ", {}},
      {"upload redirected to http", Job::Protect, kTls, nullptr, 7,
       "[ERROR] error: redirect to " + s.URL() + "/api/v5/apk?Q=", {{"/api/v5/apk", 0}}},
      {"status query redirected to http", Job::Fetch, kTls, nullptr, 16,
       "[ERROR] check pack status errorredirect to " + s.URL() + "/api/v5/apk/status?task_id=t-1&akey=AK refused: "
       "a request made over https follows only https addresses\n", {{"/api/v5/apk/status", 0}}},
      {"key request redirected to http", Job::Key, kTls, nullptr, 16,
       " refused: a request made over https follows only https addresses\n", {{"/api/v5/apk/genkey", 0}}},
      {"status query in a redirect loop", Job::Fetch, kPlain, [&] {
         status_reply = [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.target, 302); };
       }, 16, "[ERROR] check pack status errortoo many redirects (more than 10; a redirect loop?), the last to /api/v5/apk/status?", {}},
      {"307 on the key package request", Job::Key, kPlain, [&] {
         key_reply = [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/v5/apk/genkey-moved", 307); };
       }, 0, "[INFO] Key=K-1\n", {{"/api/v5/apk/genkey", 1}, {"/api/v5/apk/genkey-moved", 1}}},
  };
  for (auto& c : cases) {
    Handler good_status = status_reply, good_upload = upload_reply, good_key = key_reply, good_cached = cached_reply;
    env = {{"SSL_CERT_FILE", ca.ca}};
    lie_path.clear();
    raw_hits.clear();
    if (c.setup) c.setup();
    std::map<std::string, size_t> before;
    for (auto& [path, n] : c.requests) before[path] = s.Requests(path).size();
    int tls_before = tls_hits;
    WriteFile(dir / "out.apk", kPrevious);
    RunResult r = Run(c.job, c.where == kPlain ? s.URL() : c.where == kTls ? tls_url : raw.URL(), {"-v"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err.substr(0, 4000);
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.lines)) << c.name << "\n" << msgs.substr(0, 4000);
    EXPECT_LT(r.err.size(), 16384u) << c.name;
    // Only the program's own line feeds (and the progress bar's carriage returns) reach the terminal.
    for (const std::string& line : Lines(r.err)) {
      if (!line.empty() && line[0] == '\r') continue;
      for (char ch : line) {
        unsigned char u = static_cast<unsigned char>(ch);
        EXPECT_FALSE(u < 0x20 || u == 0x7f) << c.name << ": byte " << int(u) << " in " << line.substr(0, 200);
      }
    }
    for (auto& [path, n] : c.requests) EXPECT_EQ(s.Requests(path).size() - before[path], n) << c.name << ": " << path;
    if (c.where == kTls) {
      EXPECT_GT(tls_hits, tls_before) << c.name;
    }
    if (c.where == kRaw && c.status == 0) {
      EXPECT_EQ(raw_hits[lie_path], 1) << c.name << ": sent twice";
    }
    if (c.status == 0) EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult) << c.name;
    else ExpectUntouched(c.name);
    status_reply = good_status;
    upload_reply = good_upload;
    key_reply = good_key;
    cached_reply = good_cached;
  }
  // The body of the key package request went out again, whole, to the new address.
  ASSERT_EQ(moved_keys.size(), 1u);
  ASSERT_FALSE(keys.empty());
  ASSERT_EQ(moved_keys[0].parts.size(), keys.back().parts.size());
  for (size_t i = 0; i < moved_keys[0].parts.size(); ++i) {
    EXPECT_EQ(moved_keys[0].parts[i].name, keys.back().parts[i].name);
    EXPECT_EQ(moved_keys[0].parts[i].value, keys.back().parts[i].value);
  }
}

// A fatal signal during a job ends it with one error line, written by the handler from state
// prepared at start-up, and status 1.
TEST_F(Faults, FaultSignalsEndWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers report faults themselves";
#endif
  status_reply = Json(200, Running("t-1"));
  const std::pair<int, std::string> signals[] = {{SIGSEGV, "Segmentation fault"},
                                                 {SIGBUS, "Bus error"},
                                                 {SIGFPE, "Floating point exception"},
                                                 {SIGILL, "Illegal instruction"},
                                                 {SIGABRT, "Aborted"}};
  for (auto& [sig, text] : signals) {
    size_t polls = s.Requests("/api/v5/apk/status").size();
    std::atomic<int> pid{0};
    RunResult r;
    std::thread job([&] { r = Run(Job::Fetch, s.URL(), {}, &pid); });
    for (int i = 0; i < 20000 && s.Requests("/api/v5/apk/status").size() == polls; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pid.load() > 0) kill(pid.load(), sig);
    job.join();
    EXPECT_EQ(r.status, 1) << text << "\n" << r.err;
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_FALSE(lines.empty()) << text;
    const std::string line =
        R"(\[127\.0\.0\.1:\d+\] [A-Za-z0-9]{4} \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ERROR\] error: )" + text;
    EXPECT_TRUE(textmatch::Matches(lines.back(), line)) << lines.back();
    // The same prefix and run tag as the lines before it.
    EXPECT_EQ(lines.back().substr(0, lines.back().find('/')), lines.front().substr(0, lines.front().find('/')));
  }
}

}  // namespace
}  // namespace e2e
