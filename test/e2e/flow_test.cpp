// What the file protection flow makes of each outcome: a configuration the cached lookup cannot
// name, replies lost after the whole form was sent, redirects that fail the upload, a cached
// task whose output fails here, and inputs that cannot be read, each with its cause.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "jsonparse.h"
#include "rawserver.h"
#include "service.h"

namespace e2e {
namespace {

const std::string kSecret = "Flow-Secret-77a";
const std::string kMayHaveCreated =
    "[ERROR] the upload may have created a task: the whole file was sent but no reply came back; a later run finds "
    "that task through the cached lookup, and -g fetches it once its ID is known\n";

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 13 + i / 509) & 0xFF);
  return s;
}

// The arguments of a protection run against `url`, with `extra` after them.
std::vector<std::string> ProtectArgs(const std::string& url, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-url", url, "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "out.apk"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Runs a protection and checks that the secret shows nowhere.
RunResult Protect(const std::string& url, const std::vector<std::string>& extra, const std::string& cwd,
                  int uid = -1) {
  RunResult r = RunAs(ProtectArgs(url, extra), {}, uid, cwd, 60);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(Has(r.out, kSecret));
  EXPECT_FALSE(Has(r.err, kSecret));
  return r;
}

// A service whose cached lookup knows the file by its digest alone, as the real one does, while
// each task is protected with the configuration it was uploaded with. The lookup answers with
// the latest task of the same file.
struct ConfigService : ::testing::Test {
  Server s;
  TempDir dir;
  std::mutex mu;
  std::map<std::string, std::string> task_of_md5;    // file digest -> latest task
  std::map<std::string, std::string> config_of_task;  // task -> its configuration

  static std::string Result(const std::string& config) { return "protected with configuration " + config; }

  void SetUp() override {
    s.svr.Post("/api/v5/apk/cached", [this](const httplib::Request& req, httplib::Response& res) {
      std::string md5 = testjson::Parse(req.body).value("md5", "");
      std::lock_guard<std::mutex> lock(mu);
      auto it = task_of_md5.find(md5);
      Reply(res, it == task_of_md5.end() ? R"({"success":true,"data":{}})"
                                         : R"({"success":true,"data":{"task_id":")" + it->second + "\"}}");
    });
    s.svr.Post("/api/v5/apk", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      std::string task = "task-" + std::to_string(config_of_task.size() + 1);
      config_of_task[task] = req.get_file_value("configID").content;
      task_of_md5[Md5Hex(req.get_file_value("file").content)] = task;
      Reply(res, R"({"success":true,"data":{"taskId":")" + task + "\"}}");
    });
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request& req, httplib::Response& res) {
      std::string task = req.get_param_value("task_id");
      std::lock_guard<std::mutex> lock(mu);
      Reply(res, Complete(task, s.URL(), "/files/" + task, Md5Hex(Result(config_of_task[task]))));
    });
    s.svr.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      res.set_content(Result(config_of_task[req.matches[1]]), "application/octet-stream");
    });
    s.Start();
    WriteFile(dir / "in.apk", "the app");
  }
};

// The lookup cannot tell configurations apart: a run with -config after one without would be
// handed the first run's result with status 0. With a configuration the lookup is skipped and
// the file uploaded; -nocache gets a run without one its own result too.
TEST_F(ConfigService, ConfigurationSkipsTheCachedLookup) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t lookups, uploads;
    std::string config;  // whose result the output holds
    std::string line;
  } cases[] = {
      {"no configuration: looked up, then uploaded", {"-v"}, 1, 1, "0", "[DEBUG] try fetch from cache\n"},
      {"configuration 100 after it", {"-v", "-config", "100"}, 0, 1, "100",
       "[DEBUG] no cached lookup with -config 100: the lookup does not name the configuration, so it could give "
       "another configuration's result\n"},
      {"written in hex", {"-v", "-config", "0x10"}, 0, 1, "16", "[DEBUG] no cached lookup with -config 16: "},
      {"no configuration with -nocache", {"-nocache"}, 0, 1, "0", "[INFO] Uploading file to server\n"},
  };
  for (const Case& c : cases) {
    size_t lookups = s.Requests("/api/v5/apk/cached").size(), uploads = s.Requests("/api/v5/apk").size();
    RunResult r = Protect(s.URL(), c.extra, dir.path);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(s.Requests("/api/v5/apk/cached").size() - lookups, c.lookups) << c.name;
    auto up = s.Requests("/api/v5/apk");
    EXPECT_EQ(up.size() - uploads, c.uploads) << c.name;
    if (up.size() > uploads) {
      EXPECT_EQ(up.back().method, "POST") << c.name;
    }
    EXPECT_EQ(ReadFile(dir / "out.apk"), Result(c.config)) << c.name;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.line)) << c.name << "\n" << msgs;
    EXPECT_FALSE(Has(msgs, "[DEBUG] cache found:")) << c.name;
  }
}

// Reads a chunked request up to its last chunk (or the peer's close) and returns its head.
std::string DrainUpload(int fd) {
  std::string got = ReadUntil(fd, "\r\n\r\n");
  if (!Has(got, "\r\n0\r\n\r\n")) got += ReadUntil(fd, "\r\n0\r\n\r\n", size_t(64) << 20);
  return got.substr(0, got.find("\r\n\r\n"));
}

// Replies that never complete. Once the whole form went out the service may have made a task, so
// the file is not sent again; before that, the second attempt follows.
TEST(UploadReplies, LostAfterTheWholeFormIsNotSentAgain) {
  TempDir dir;
  const std::string promise = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                              "Connection: close\r\n\r\n{\"success\":tr";
  std::mutex mu;
  std::vector<std::string> heads;  // the request line of each connection
  auto record = [&](const std::string& head) {
    std::lock_guard<std::mutex> lock(mu);
    heads.push_back(head.substr(0, head.find("\r\n")));
  };
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t input;  // bytes of the input file
    RawServer::Script script;
    int status;
    size_t uploads;
    std::string lines;   // in this order
    std::string absent;  // nowhere in the log
  } cases[] = {
      {"reply cut after the whole form", {}, 64 << 10, [&](int fd) {
         record(DrainUpload(fd));
         WriteAll(fd, promise);
       }, 7, 1, "[ERROR] error: transfer closed with 87 bytes remaining to read\n" + kMayHaveCreated +
       "[INFO] Failed to upload file.\n", "retry"},
      {"no reply after the whole form", {}, 64 << 10, [&](int fd) { record(DrainUpload(fd)); }, 7, 1,
       "[ERROR] error: Empty reply from server\n" + kMayHaveCreated + "[INFO] Failed to upload file.\n", "retry"},
      // The time limit strikes while the reply trickles in: its error is the cause, not bad JSON.
      {"trickling reply under -ut", {"-ut", "2"}, 64 << 10, [&](int fd) {
         record(DrainUpload(fd));
         WriteAll(fd, promise);
         for (int i = 0; i < 50; ++i) {
           if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) break;
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }
       }, 7, 1, "[ERROR] error: Operation timed out after ", "json"},
      // More than the buffers between client and server hold, so the cut is inside the form.
      {"cut before the whole form", {}, 8 << 20, [&](int fd) {
         std::string got = ReadAtLeast(fd, 256 * 1024);
         record(got.substr(0, got.find("\r\n\r\n")));
       }, 7, 2, "[INFO] upload failed, retry\n", "may have created"},
  };
  for (const Case& c : cases) {
    heads.clear();
    WriteFile(dir / "in.apk", Pattern(c.input));
    RawServer raw(c.script);
    std::vector<std::string> extra = {"-nocache"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunResult r = Protect(raw.URL(), extra, dir.path);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.lines)) << c.name << "\n" << msgs;
    EXPECT_FALSE(Has(msgs, c.absent)) << c.name << "\n" << msgs;
    EXPECT_TRUE(Has(msgs, "[INFO] Failed to upload file.\n")) << c.name;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(heads.size(), c.uploads) << c.name;
    for (const std::string& head : heads) EXPECT_EQ(head.rfind("POST /api/v5/apk?Q=", 0), 0u) << c.name << head;
  }
}

// A redirect that fails the upload would fail the same way again: a loop receives the file at
// most once per redirect followed, a refused redirect once.
TEST(UploadRedirects, FailedRedirectIsNotSentAgain) {
  TempDir dir;
  WriteFile(dir / "in.apk", Pattern(64 << 10));
  Server s;
  std::vector<Received> bodies;
  std::string target;
  PostRaw(s, "/api/v5/apk", &bodies, [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target, 307);
  });
  s.Start();
  struct Case {
    const char* name;
    std::string target;
    size_t most, least;  // bodies the service received
    std::string line;
  } cases[] = {
      {"loop", "/api/v5/apk?Q=again", 11, 2, "[ERROR] error: too many redirects (more than 10; a redirect loop?)"},
      {"refused", "ftp://127.0.0.1/api/v5/apk", 1, 1, "[ERROR] error: redirect to ftp://127.0.0.1/api/v5/apk refused"},
  };
  for (const Case& c : cases) {
    target = c.target;
    bodies.clear();
    RunResult r = Protect(s.URL(), {"-nocache"}, dir.path);
    EXPECT_EQ(r.status, 7) << c.name << "\n" << r.err;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.line)) << c.name << "\n" << msgs;
    EXPECT_TRUE(Has(msgs, "[INFO] Failed to upload file.\n")) << c.name;
    EXPECT_FALSE(Has(msgs, "retry")) << c.name;
    EXPECT_LE(bodies.size(), c.most) << c.name;
    EXPECT_GE(bodies.size(), c.least) << c.name;
    for (const Received& b : bodies) {
      ASSERT_FALSE(b.parts.empty()) << c.name;
      EXPECT_TRUE(b.parts[0].value == Pattern(64 << 10)) << c.name << ": the file was not re-sent whole";
    }
  }
}

// A tmpfs of `size` mounted on `dir` while the object lives; `ok` false (with `why`) when it
// cannot be mounted (not root, or no mounts allowed here).
struct SmallTmpfs {
  std::string dir, why;
  bool ok = false;
  SmallTmpfs(const std::string& d, const std::string& size) : dir(d) {
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    ok = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!ok) why = std::string("mount failed: ") + strerror(errno);
  }
  ~SmallTmpfs() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// A cached task whose download fails on this side (its output cannot be written) ends with 20:
// a new task would meet the same output. A failure of the file itself still leads to the upload.
TEST(CachedHit, LocalFailureEndsWithoutUpload) {
  const std::string kResult = Pattern(512 << 10);
  Server s;
  std::string cached_md5;  // the digest the status reply gives the cached task's file
  s.svr.Post("/api/v5/apk/cached", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":true,"data":{"task_id":"cached-1"}})");
  });
  s.svr.Post("/api/v5/apk", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, R"({"success":true,"data":{"taskId":"new-1"}})");
  });
  s.svr.Get("/api/v5/apk/status", [&](const httplib::Request& req, httplib::Response& res) {
    bool cached = req.get_param_value("task_id") == "cached-1";
    std::string md5 = cached ? cached_md5 : Md5Hex(kResult);
    Reply(res, Complete(req.get_param_value("task_id"), s.URL(), "/files/r.apk", md5));
  });
  s.svr.Get("/files/r.apk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(kResult, "application/octet-stream");
  });
  s.Start();
  struct Case {
    const char* name;
    std::string output;
    bool full_disk;  // the output's directory is a tmpfs too small for the result
    bool right_md5;  // the cached task's file matches its digest
    int status;
    size_t uploads;
    std::string line;
  } cases[] = {
      {"output on a full tmpfs", "out/o.apk", true, true, 20, 0, "no space left on device"},
      {"output a device that is always full", "/dev/full", false, true, 20, 0, "no space left on device"},
      {"cached file fails its digest", "out/o.apk", false, false, 0, 1, "[ERROR] download failed, file md5 mismatch\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "in.apk", "the app");
    std::string out_dir = dir / "out";
    ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
    std::unique_ptr<SmallTmpfs> fs;
    if (c.full_disk) {
      fs = std::make_unique<SmallTmpfs>(out_dir, "64k");
      if (!fs->ok) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << fs->why << "\n";
        continue;
      }
    }
    cached_md5 = c.right_md5 ? Md5Hex(kResult) : "0123456789abcdef0123456789abcdef";
    size_t uploads = s.Requests("/api/v5/apk").size();
    RunResult r = RunAs({"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", c.output}, {}, -1,
                        dir.path, 60);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(s.Requests("/api/v5/apk").size() - uploads, c.uploads) << c.name;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.line)) << c.name << "\n" << msgs;
    EXPECT_TRUE(Has(msgs, "[INFO] Start fetching protect apk files\n")) << c.name;
    if (c.status == 20) {
      EXPECT_TRUE(Has(msgs, "[INFO] Failed to download packed file.\n")) << c.name << "\n" << msgs;
      EXPECT_FALSE(Has(msgs, "Uploading")) << c.name;
      // The cached task is complete and its file kept by the service: the last line names it.
      EXPECT_EQ(Messages(r.err).back(),
                "[INFO] task is complete but its file was not saved, you can try download it by -g flag and "
                "taskID: cached-1")
          << c.name;
    }
  }
}

// An input that cannot be used: the usual line and status stay, and one more line names the
// path and the system's reason. No request is made.
TEST(InputCauses, EachFailureNamesThePathAndTheReason) {
  Server s;
  s.Start();
  TempDir dir;
  ::chmod(dir.path.c_str(), 01777);  // reachable by another user, who may make the output there
  WriteFile(dir / "locked.apk", "bytes");
  ::chmod((dir / "locked.apk").c_str(), 0);
  ::mkdir((dir / "adir").c_str(), 0755);
  // Root reads any file: the unreadable input is tried as nobody then.
  const int uid = ::geteuid() == 0 ? 65534 : -1;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int uid;
    int status;
    std::string lines;  // the whole log
  } cases[] = {
      {"missing input", {"-i", "missing.apk"}, -1, 1,
       "[ERROR] input file not exists\n[ERROR] input file missing.apk: no such file or directory\n"},
      {"unreadable input", {"-i", "locked.apk"}, uid, 7,
       "[ERROR] open file failedopen locked.apk: permission denied\n[ERROR] locked.apk not exist or can not be read\n"
       "[ERROR] input file locked.apk: permission denied\n"},
      {"unreadable input, -nocache", {"-i", "locked.apk", "-nocache"}, uid, 6,
       "[ERROR] e.Input file can not read\n[ERROR] input file locked.apk: permission denied\n"},
      {"directory input", {"-i", "adir"}, -1, 7,
       "[ERROR] read file failedread: is a directory\n[ERROR] input file can not be read\n"
       "[ERROR] input file adir: read: is a directory\n"},
      {"directory input, -nocache", {"-i", "adir", "-nocache"}, -1, 6,
       "[ERROR] e.Input file can not read,read: is a directory\n[ERROR] input file adir: read: is a directory\n"},
  };
  for (const Case& c : cases) {
    // The later -i wins over the one ProtectArgs gives.
    RunResult r = Protect(s.URL(), c.extra, dir.path, c.uid);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(Joined(Messages(r.err)), c.lines) << c.name;
  }
  EXPECT_EQ(s.Requests().size(), 0u);
}

}  // namespace
}  // namespace e2e
