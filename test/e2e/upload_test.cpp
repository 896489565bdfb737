// The upload streamed from the input file: sent again whole after a 307 or 308 redirect, also one
// that comes before the form was read, and never finished when the file changes size while sent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "rawserver.h"
#include "service.h"

namespace e2e {
namespace {

const std::string kSecret = "S3cr3t-Never-Shown";
const std::string kResult = "protected result";

// Bytes that differ from one position to the next, so a piece sent twice or left out shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The peak resident memory of process `pid` in KiB (VmHWM), -1 when it cannot be read.
int64_t HighWaterKib(int pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6);
}

// Stops a server when the scope ends: declared after what its handlers use, so that no handler
// runs once those are gone, also when an assertion ends the test early.
struct StopAtEnd {
  Server& s;
  ~StopAtEnd() {
    s.Stop();
  }
};

// A service whose status and file server complete any task at once.
struct UploadService : ::testing::Test {
  Server s;
  TempDir dir;

  void ServeResult() {
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, Complete("new-task", s.URL(), "/files/r.apk", Md5Hex(kResult)));
    });
    s.svr.Get("/files/r.apk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kResult, "application/octet-stream");
    });
  }
  RunResult Protect(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk",
                                     "-o", "out.apk", "-nocache"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = e2e::Run(args, dir.path);
    EXPECT_FALSE(Has(r.out, kSecret));
    EXPECT_FALSE(Has(r.err, kSecret));
    return r;
  }
};

// The service moves the upload to another path with 307 or 308 once it has read the form: the
// whole form, file and fields, goes out again to the new place, read from the file anew.
TEST_F(UploadService, RedirectedUploadIsSentAgainWhole) {
  const std::string content = Pattern((3 << 20) + 1234);  // several reads of the transport's buffer
  WriteFile(dir / "in.apk", content);
  int code = 0;
  std::vector<Received> first, moved;
  PostRaw(s, "/api/v5/apk", &first, [&code](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/api/v5/moved/apk?Q=" + req.get_param_value("Q"), code);
  });
  PostRaw(s, "/api/v5/moved/apk", &moved, [](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":true,"data":{"taskId":"new-task"}})");
  });
  ServeResult();
  s.Start();
  StopAtEnd stop{s};
  for (int c : {307, 308}) {
    code = c;
    first.clear();
    moved.clear();
    RunResult r = Protect({"-v"});
    ASSERT_EQ(r.status, 0) << c << r.err;
    EXPECT_EQ(ReadFile(dir / "out.apk"), kResult);
    ASSERT_EQ(first.size(), 1u) << c;
    ASSERT_EQ(moved.size(), 1u) << c;
    ASSERT_EQ(moved[0].parts.size(), 8u) << c;
    EXPECT_TRUE(moved[0].parts[0].value == content) << c << ": file content differs";
    EXPECT_EQ(moved[0].parts[0].filename, "in.apk");
    for (size_t i = 0; i < 8; ++i) {
      const Part &a = first[0].parts.at(i), &b = moved[0].parts[i];
      EXPECT_TRUE(a.name == b.name && a.filename == b.filename && a.content_type == b.content_type &&
                  a.value == b.value)
          << c << ": part " << i << " differs";
    }
    auto sent = s.Requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, "/api/v5/moved/apk") << c;
    EXPECT_EQ(Header(sent[0], "Content-Type"), Header(sent[1], "Content-Type")) << c;  // same boundary
    EXPECT_EQ(Header(sent[1], "Transfer-Encoding"), "chunked") << c;
    // One attempt, one bar, one end of the form.
    auto msgs = Joined(Messages(r.err));
    EXPECT_FALSE(Has(msgs, "upload failed, retry")) << msgs;
    EXPECT_TRUE(Has(r.err, "[DEBUG] upload done\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "100%")) << r.err;
    EXPECT_EQ(r.out.find_first_not_of('\n'), std::string::npos);
  }
}

// A file name with a quote or a line break reaches the service encoded as browsers send it.
TEST_F(UploadService, FileNameQuoteAndLineBreakArePercentEncoded) {
  std::vector<Received> got;
  PostRaw(s, "/api/v5/apk", &got, [](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":true,"data":{"taskId":"new-task"}})");
  });
  ServeResult();
  s.Start();
  StopAtEnd stop{s};
  WriteFile(dir / "a\"b\nc.apk", "bytes");
  RunResult r = Protect({"-i", "a\"b\nc.apk"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].parts.empty());
  EXPECT_EQ(got[0].parts[0].filename, "a%22b%0Ac.apk");
  EXPECT_EQ(got[0].parts[0].value, "bytes");
}

// The file goes from the disk to the socket through fixed buffers: the client's memory stays far
// below the file's size. (The figure itself, about 13 MiB at any size, is for the benchmark.)
TEST_F(UploadService, MemoryStaysBelowTheFileSize) {
  constexpr size_t kSize = 160 << 20;
  size_t received = 0;
  std::atomic<int> pid{0};
  int64_t peak_kib = -1;
  s.svr.Post("/api/v5/apk", [&](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [&](const char*, size_t n) {
             received += n;
             return true;
           });
    // The whole form has been sent: the client's peak so far is its upload's. Read while it
    // runs, as the high-water mark of its own image (a figure taken at exit would also count
    // the test process it was forked from).
    peak_kib = HighWaterKib(pid.load());
    // A refusal ends the run right after the upload.
    Reply(res, R"({"success":false,"message":"has protected"})");
  });
  s.Start();
  StopAtEnd stop{s};
  WriteFile(dir / "in.apk", std::string(kSize, 'k'));
  RunResult r = e2e::Run({"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "out.apk",
                          "-nocache"},
                         dir.path, 120, &pid);
  EXPECT_EQ(r.status, 18) << r.err;
  EXPECT_GT(received, kSize);  // the file and the text parts
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory and quarantine say nothing about the program's own use.
  GTEST_SKIP() << "peak memory is not the program's own under AddressSanitizer";
#endif
  ASSERT_GT(peak_kib, 0) << "no VmHWM read for process " << pid.load();
  EXPECT_LT(peak_kib, int64_t(kSize >> 10) / 3) << "peak " << peak_kib << " KiB";
}

// Another process cuts or extends the input while the service reads the upload: the attempt
// stops before the form's end, so the service never gets a complete form with the wrong file, and
// the file is not sent again with the signature of what it was.
TEST_F(UploadService, FileChangedWhileSentEndsTheUpload) {
  constexpr size_t kSize = 32 << 20;  // far more than the buffers between the file and the service
  struct Case {
    const char* what;
    bool cut;           // cut to half its size, else one byte added
    bool cache;         // digested by the cached lookup first, else while it is sent
    std::string sizes;  // the sizes the attempt saw
  } cases[] = {
      {"cut", true, false, "33554432 bytes when opened, 16777216 now"},
      {"extended", false, false, "33554432 bytes when opened, 33554433 now"},
      {"cut after the cached lookup", true, true, "33554432 bytes when opened, 16777216 now"},
      {"extended after the cached lookup", false, true, "33554432 bytes when opened, 33554433 now"},
  };
  const Case* current = nullptr;
  std::mutex mu;
  std::condition_variable done;
  std::vector<bool> complete;  // per attempt: whether the whole body arrived
  s.svr.Post("/api/v5/apk/cached", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":true,"data":{}})");
  });
  s.svr.Post("/api/v5/apk", [&](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    size_t got = 0;
    bool changed = false;
    bool whole = reader([](const httplib::MultipartFormData&) { return true; },
                        [&](const char*, size_t n) {
                          got += n;
                          // The client is still reading the file: it cannot be past what the
                          // buffers between it and this server hold.
                          if (!changed && got >= (1 << 20)) {
                            struct stat st;
                            std::string path = dir / "in.apk";
                            if (stat(path.c_str(), &st) != 0 ||
                                truncate(path.c_str(), current->cut ? st.st_size / 2 : st.st_size + 1) != 0)
                              ADD_FAILURE() << "cannot change the input";
                            changed = true;
                          }
                          return true;
                        });
    {
      std::lock_guard<std::mutex> lock(mu);
      complete.push_back(whole);
    }
    done.notify_all();
    Reply(res, R"({"success":true,"data":{"taskId":"new-task"}})");
  });
  ServeResult();
  s.Start();
  StopAtEnd stop{s};
  for (const Case& c : cases) {
    current = &c;
    complete.clear();
    const size_t uploads = s.Requests("/api/v5/apk").size(), lookups = s.Requests("/api/v5/apk/cached").size();
    WriteFile(dir / "in.apk", Pattern(kSize));
    RunResult r = c.cache ? e2e::Run({"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o",
                                      "out.apk"},
                                     dir.path)
                          : Protect();
    EXPECT_EQ(r.status, 6) << c.what << r.err;
    EXPECT_EQ(Joined(Messages(r.err)),
              "[INFO] Uploading file to server\n"
              "[ERROR] error: reading in.apk: the file changed size while it was sent: " + c.sizes + "\n" +
              "[ERROR] input file in.apk changed while it was sent; it is not sent again\n")
        << c.what;
    // The server may still be reading the broken request when the client has ended.
    std::unique_lock<std::mutex> lock(mu);
    done.wait_for(lock, std::chrono::seconds(10), [&] { return !complete.empty(); });
    EXPECT_EQ(complete, (std::vector<bool>{false})) << c.what;
    EXPECT_EQ(s.Requests("/api/v5/apk").size() - uploads, 1u) << c.what;
    EXPECT_EQ(s.Requests("/api/v5/apk/cached").size() - lookups, c.cache ? 1u : 0u) << c.what;
  }
}

// The body of a chunked request (`raw` from its head on) with the chunk framing taken off; empty
// when the framing is broken or the last chunk never came.
std::string Dechunk(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  at += 4;
  std::string body;
  for (;;) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return "";
    size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) return raw.compare(at, 2, "\r\n") == 0 ? body : "";
    if (at + n + 2 > raw.size()) return "";
    body.append(raw, at, n);
    at += n + 2;
  }
}

// The service answers 307 as soon as the request's head arrived, before it read the form: the
// client stops sending there and sends the whole form again to the new place.
TEST(UploadEarlyRedirect, FormSentAgainWhole) {
  TempDir dir;
  const std::string content = Pattern(8 << 20);
  WriteFile(dir / "in.apk", content);
  std::mutex mu;
  std::vector<std::string> heads, bodies;
  // Each request is recorded before its reply goes out: the client may exit as soon as it has
  // the last reply, and the test reads the records right after.
  auto record = [&](const std::string& head, const std::string& got) {
    std::lock_guard<std::mutex> lock(mu);
    heads.push_back(head);
    bodies.push_back(Dechunk(got));
  };
  RawServer raw([&](int fd) {
    std::string got = ReadUntil(fd, "\r\n\r\n");
    std::string head = got.substr(0, got.find("\r\n\r\n"));
    if (Has(head, "POST /api/v5/apk?")) {
      WriteAll(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/v5/moved\r\nContent-Length: 0\r\n\r\n");
      ReadUntil(fd, "\r\n0\r\n\r\n", size_t(64) << 20);
      record(head, got);
    } else {
      if (!Has(got, "\r\n0\r\n\r\n")) got += ReadUntil(fd, "\r\n0\r\n\r\n", size_t(64) << 20);
      record(head, got);
      std::string reply = R"({"success":false,"message":"has protected"})";
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
    }
  });
  RunResult r = e2e::Run({"-url", raw.URL(), "-akey", "AK", "-skey", "sk", "-i", "in.apk", "-o", "o.apk", "-nocache"},
                         dir.path);
  EXPECT_EQ(r.status, 18) << r.err;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(Has(heads[1], "POST /api/v5/moved ")) << heads[1];
  const std::string& form = bodies[1];
  EXPECT_EQ(form.substr(0, 2), "--");
  EXPECT_EQ(form.substr(form.size() - 4), "--\r\n");
  size_t at = form.find(content);
  EXPECT_NE(at, std::string::npos) << "the file is not in the form whole";
  EXPECT_EQ(form.substr(at + content.size(), 4), "\r\n--");
}

}  // namespace
}  // namespace e2e
