// Broken networks and hostile replies: every job must end with its status, keep an existing
// output as it was and leave no temporary file behind.
#include <filesystem>

#include <gtest/gtest.h>

#include "rawserver.h"
#include "service.h"

namespace e2e {
namespace {

const std::string kSecret = "Fault-Secret-4b2";
const std::string kPrevious = "previous result";
const std::string kJsonType = "application/json";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 31 + i / 977) & 0xFF);
  return s;
}
const std::string kResult = Pattern(256 * 1024);

enum class Job { Fetch, Protect, Key };

const char* Name(Job j) { return j == Job::Fetch ? "-g" : j == Job::Protect ? "protect" : "wbaes"; }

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
  std::vector<Received> uploads, keys;
  Handler upload_reply, status_reply, key_reply;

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
    s.svr.Get("/api/v5/apk/status", [this](auto& req, auto& res) { status_reply(req, res); });
    s.svr.Get("/files/r.apk", [](auto&, httplib::Response& res) {
      res.set_content(kResult, "application/octet-stream");
    });
    s.Start();
    upload_reply = Json(200, R"({"success":true,"data":{"taskId":"t-1"}})");
    status_reply = Json(200, Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult)));
    key_reply = Json(200, KeyReady("/files/r.apk"));
    WriteFile(dir / "in.apk", "input apk bytes");
  }

  // Runs a job against the service at `url` with "out.apk" as the output.
  RunResult Run(Job job, const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-url", url, "-akey", "AK", "-o", "out.apk"};
    if (job == Job::Fetch) args.insert(args.end(), {"-g", "t-1"});
    if (job == Job::Protect) args.insert(args.end(), {"-skey", kSecret, "-i", "in.apk", "-nocache"});
    if (job == Job::Key) args.insert(args.end(), {"-skey", kSecret, "-type", "wbaes"});
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = e2e::Run(args, dir.path, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(Has(r.out, kSecret));
    EXPECT_FALSE(Has(r.err, kSecret));
    return r;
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
  for (auto& f : faults) {
    for (Job job : {Job::Fetch, Job::Protect, Job::Key}) {
      std::string label = std::string(f.name) + ", " + Name(job);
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
      EXPECT_FALSE(Has(msgs, "Done, file saved")) << label;
      EXPECT_EQ(raw.Connections(), job == Job::Key ? 2 : 1) << label;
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
  EXPECT_TRUE(Has(Joined(Messages(r.err)), "[ERROR] download failed, ")) << r.err;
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
      {"status reply cut after its head", Job::Fetch, {"-v"}, reply_cut, 16, 1,
       "[DEBUG] read response body failed. "},
      // No head at all counts as no reply: the query is sent once more after 2 s.
      {"status line cut", Job::Fetch, {}, [](int fd) { ReadUntil(fd, "\r\n\r\n"); WriteAll(fd, "HTTP/1.1 2"); }, 16, 2,
       "[ERROR] check pack status error"},
      {"upload cut off mid-body", Job::Protect, {},
       [&](int fd) { read_sizes.push_back(ReadAtLeast(fd, 256 * 1024).size()); }, 7, 2,
       "[INFO] Failed to upload file.\n"},
      {"upload reply cut", Job::Protect, {}, reply_cut, 7, 2, "[ERROR] error: transfer closed"},
      {"upload reply too slow", Job::Protect, {"-ut", "1"}, [](int fd) { WaitForClose(fd, 5000); }, 7, 2,
       "timed out"},
      // A service may refuse as soon as it has the head, without reading the body.
      {"refusal before the body was read", Job::Protect, {}, [](int fd) {
         ReadUntil(fd, "\r\n\r\n");
         std::string body = R"({"message":"upload overload"})";
         WriteAll(fd, Head("400 Bad Request", "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n") + body);
         WaitForClose(fd, 5000);
       }, 3, 1, "[ERROR] upload overload\n"},
      {"key reply cut", Job::Key, {}, reply_cut, 16, 1, "[ERROR] error: transfer closed"},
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

// 100 MB replies, streamed by the server, are read and decoded like small ones.
TEST_F(Faults, HugeRepliesAreHandled) {
  auto huge = [](const std::string& head, const std::string& tail) {
    const size_t filler = size_t(100) << 20;
    return [=](const httplib::Request&, httplib::Response& res) {
      static const std::string xs(1 << 20, 'x');
      size_t total = head.size() + filler + tail.size();
      res.set_content_provider(total, kJsonType, [=](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        if (offset < head.size() + filler)
          return sink.write(xs.data(), std::min(xs.size(), head.size() + filler - offset));
        size_t t = offset - head.size() - filler;
        return sink.write(tail.data() + t, tail.size() - t);
      });
    };
  };
  upload_reply = huge(R"({"success":true,"message":")", R"(","data":{"taskId":"t-1"}})");
  std::string complete = Complete("t-1", s.URL(), "/files/r.apk", Md5Hex(kResult));
  status_reply = huge(R"({"success":true,"message":")", "\"," + complete.substr(complete.find("\"data\"")));
  RunResult r = Run(Job::Protect, s.URL());
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 4096u);
  EXPECT_TRUE(ReadFile(dir / "out.apk") == kResult);
}

}  // namespace
}  // namespace e2e
