// Replies cut inside their head, at every byte from the status line to the blank line: each
// exchange takes them as a reply that broke off, never as a whole reply with an empty body.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "rawserver.h"
#include "service.h"

namespace e2e {
namespace {

const std::string kSecret = "Cut-Head-Secret-5e1";
const std::string kResult = "the protected file, whole";
const std::string kMayHaveCreated =
    "[ERROR] the upload may have created a task: the whole file was sent but no reply came back; a later run finds "
    "that task through the cached lookup, and -g fetches it once its ID is known\n";

// A whole reply with `body`; its head is all the cut tests need: a status line, one header line
// (the body's length), the blank line.
std::string Whole(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The path of a request head ("POST /api/v5/apk?Q=x HTTP/1.1..." gives "/api/v5/apk").
std::string PathOf(const std::string& head) {
  size_t from = head.find(' ') + 1, to = head.find_first_of("? ", from);
  return head.substr(from, to - from);
}

// Reads the rest of a request whose head arrived: a body of declared length, or chunks to the last.
void DrainBody(int fd, const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  std::string head = got.substr(0, end);
  for (auto& c : head) c = char(tolower(c));
  if (size_t cl = head.find("content-length: "); cl != std::string::npos) {
    size_t want = std::stoul(head.substr(cl + 16)), have = got.size() - end - 4;
    if (want > have) ReadAtLeast(fd, want - have);
  } else if (Has(head, "transfer-encoding: chunked") && !Has(got.substr(end), "\r\n0\r\n\r\n")) {
    ReadUntil(fd, "\r\n0\r\n\r\n", size_t(64) << 20);
  }
}

// The whole reply a well-behaved service gives to a request for `path`.
std::string Answer(const std::string& path) {
  if (path == "/api/v5/apk/cached") return Whole(R"({"success":true,"data":{}})");
  if (path == "/api/v5/apk") return Whole(R"({"success":true,"data":{"taskId":"t-1"}})");
  if (path == "/api/v5/apk/status") return Whole(Complete("t-1", "", "/r.apk", Md5Hex(kResult)));
  if (path == "/api/v5/apk/genkey") {
    return Whole(R"({"success":true,"data":{"taskId":"k-1","path":"/r.apk","md5":")" + Md5Hex(kResult) +
                 R"(","key":"K-1"}})");
  }
  return Whole(kResult);
}

enum class Job { kFetch, kProtect, kProtectCached, kKey };

// One exchange whose first reply is cut, and what the run must make of it.
struct Exchange {
  const char* name;
  Job job;
  std::string path;                   // the request whose first reply is cut
  std::map<std::string, int> counts;  // requests the server must have received, by path
  int status;                         // -1: the download's own choice (checked apart)
  std::string lines;                  // in the log, in this order
};

// What one run with one cut gave.
struct Outcome {
  RunResult r;
  std::map<std::string, int> counts;
  std::string out;  // the output file afterwards
};

// Runs `x.job` against a raw server that cuts the first reply to `x.path` after `at` bytes and
// answers every other request whole.
Outcome RunCut(const Exchange& x, size_t at) {
  TempDir dir;
  WriteFile(dir / "in.apk", "input apk bytes");
  Outcome o;
  std::mutex mu;
  bool cut = false;
  RawServer raw([&](int fd) {
    std::string got = ReadUntil(fd, "\r\n\r\n");
    std::string path = PathOf(got);
    DrainBody(fd, got);
    std::string reply = Answer(path);
    {
      std::lock_guard<std::mutex> lock(mu);
      ++o.counts[path];
      if (path == x.path && !cut) {
        cut = true;
        reply.resize(at);
      }
    }
    WriteAll(fd, reply);
  });
  std::vector<std::string> args = {"-url", raw.URL(), "-akey", "AK", "-o", "out.apk"};
  if (x.job == Job::kFetch) args.insert(args.end(), {"-g", "t-1"});
  if (x.job == Job::kProtect) args.insert(args.end(), {"-skey", kSecret, "-i", "in.apk", "-nocache"});
  if (x.job == Job::kProtectCached) args.insert(args.end(), {"-skey", kSecret, "-i", "in.apk"});
  if (x.job == Job::kKey) args.insert(args.end(), {"-skey", kSecret, "-type", "wbaes"});
  o.r = Run(args, dir.path, 60);
  o.out = ReadFile(dir / "out.apk");
  std::lock_guard<std::mutex> lock(mu);
  return o;
}

TEST(CutHeads, EveryByteOfEachExchangesHead) {
  const std::string upload = "/api/v5/apk", status = "/api/v5/apk/status", lookup = "/api/v5/apk/cached",
                    key = "/api/v5/apk/genkey", file = "/r.apk";
  const Exchange exchanges[] = {
      // The whole form went out: the service may have made a task, so no second form goes.
      {"upload", Job::kProtect, upload, {{upload, 1}}, 7, kMayHaveCreated + "[INFO] Failed to upload file.\n"},
      // Asked again 2 s later, as for a body that broke off; the second reply is whole.
      {"status query", Job::kFetch, status, {{status, 2}, {file, 1}}, 0, "[INFO] Done, file saved at "},
      // No earlier result: the run uploads.
      {"cached lookup", Job::kProtectCached, lookup, {{lookup, 1}, {upload, 1}, {status, 1}, {file, 1}}, 0,
       "[INFO] Uploading file to server\n"},
      {"key package", Job::kKey, key, {{key, 1}}, 16, "[ERROR] error: "},
      // A cut like any other: the file is asked for again a second later, and arrives whole.
      {"download", Job::kFetch, file, {{status, 1}, {file, 2}}, 0,
       "asking for the rest\n[INFO] Download Success, Verifying...\n"},
  };
  struct Cut {
    const Exchange* x;
    size_t at;
    Outcome o;
  };
  std::vector<Cut> cuts;
  for (const Exchange& x : exchanges) {
    // From nothing at all to the whole head with no byte of the body.
    const size_t head = Whole(Answer(x.path)).find("\r\n\r\n") + 4;
    for (size_t at = 0; at <= head; ++at) cuts.push_back({&x, at, {}});
  }
  // The runs mostly wait (the status query's second try comes 2 s later): a few at a time.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 12; ++i) {
    workers.emplace_back([&] {
      for (size_t n; (n = next++) < cuts.size();) cuts[n].o = RunCut(*cuts[n].x, cuts[n].at);
    });
  }
  for (auto& w : workers) w.join();

  for (const Cut& c : cuts) {
    const Exchange& x = *c.x;
    const Outcome& o = c.o;
    std::string label = std::string(x.name) + " reply cut after " + std::to_string(c.at) + " bytes";
    std::string msgs = Joined(Messages(o.r.err));
    EXPECT_FALSE(o.r.timed_out) << label;
    EXPECT_FALSE(Has(o.r.err, kSecret)) << label;
    for (const auto& [path, n] : x.counts) {
      auto it = o.counts.find(path);
      EXPECT_EQ(it == o.counts.end() ? 0 : it->second, n) << label << ": requests to " << path << "\n" << msgs;
    }
    EXPECT_FALSE(Has(msgs, "mismatch")) << label << "\n" << msgs;
    if (x.status >= 0) {
      EXPECT_EQ(o.r.status, x.status) << label << "\n" << msgs;
      EXPECT_TRUE(Has(msgs, x.lines)) << label << "\n" << msgs;
      if (x.job != Job::kKey && x.path != upload) {
        EXPECT_EQ(o.out, kResult) << label;
      }
    } else if (o.r.status == 0) {
      // A download asked again may finish; then only with the whole file.
      EXPECT_EQ(o.out, kResult) << label;
    } else {
      EXPECT_EQ(o.r.status, 20) << label << "\n" << msgs;
      EXPECT_TRUE(Has(msgs, "[ERROR] download failed, ")) << label << "\n" << msgs;
      EXPECT_EQ(o.out, "") << label;
    }
    if (x.path == upload) {
      EXPECT_FALSE(Has(msgs, "retry")) << label;
    }
  }
}

}  // namespace
}  // namespace e2e
