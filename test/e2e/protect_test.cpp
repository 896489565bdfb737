// The default job: cached lookup, upload, polling, download.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonparse.h"
#include "recordedclock.h"
#include "service.h"
#include "utils/utils.h"

namespace e2e {
namespace {

const std::string kSecret = "S3cr3t-Never-Shown";
// The explicit length keeps the zero byte in the middle, where a plain C string would end. The 27
// bytes are the 26 written out plus the literal's own terminator, and the progress test expects
// exactly "27 B/27 B".
const std::string kInput = std::string("PK\x03\x04 input apk bytes \0\xff<&>", 27);
const std::string kResult = "protected result";

// A scripted service: cached lookup, upload, status and file server, each reply settable.
struct ProtectService : ::testing::Test {
  Server s;
  TempDir dir;
  std::vector<Received> cached_bodies, upload_bodies;
  std::string cached_json = R"({"success":true,"data":{}})";
  std::vector<std::pair<int, std::string>> upload_replies;  // used in turn; the last one repeats
  size_t uploads = 0;
  std::string status_json;
  std::function<std::string(const std::string& task)> status_for;  // overrides status_json when set
  std::function<void()> during_lookup;  // runs while the cached lookup waits for its reply

  void SetUp() override {
    PostRaw(s, "/api/v5/apk/cached", &cached_bodies, [this](const httplib::Request&, httplib::Response& res) {
      if (during_lookup) during_lookup();
      Reply(res, cached_json);
    });
    PostRaw(s, "/api/v5/apk", &upload_bodies, [this](const httplib::Request&, httplib::Response& res) {
      auto& r = upload_replies[std::min(uploads++, upload_replies.size() - 1)];
      Reply(res, r.second, r.first);
    });
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request& req, httplib::Response& res) {
      Reply(res, status_for ? status_for(req.get_param_value("task_id")) : status_json);
    });
    s.svr.Get("/files/r.apk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kResult, "application/octet-stream");
    });
    s.Start();
    WriteFile(dir / "in.apk", kInput);
    upload_replies = {{200, R"({"success":true,"data":{"taskId":"new-task"}})"}};
    status_json = Complete("new-task", s.URL(), "/files/r.apk", Md5Hex(kResult));
  }
  // A handler may still be reading an upload the client gave up on: the server stops before the
  // replies it reads are gone.
  void TearDown() override { s.Stop(); }
  // A run of the program; with `clock`, in this process, its pauses recorded there.
  RunResult Protect(std::vector<std::string> extra = {}, testutil::RecordedClock* clock = nullptr) {
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "out.apk"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = clock != nullptr ? e2e::RunHere(args, dir.path, clock->Clock()) : e2e::Run(args, dir.path);
    EXPECT_FALSE(Has(r.out, kSecret));
    EXPECT_FALSE(Has(r.err, kSecret));
    return r;
  }
  std::string Sign() { return Md5Hex("AK" + Md5Hex(kInput) + kSecret); }
};

TEST_F(ProtectService, CacheMissUploadsPollsAndDownloads) {
  RunResult r = Protect({"-type", "standard", "-lib", "a.so:b&c.so", "-shell", "v2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.apk"), kResult);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Has(r.err, "\r"));  // no progress bar without -v
  EXPECT_EQ(Joined(Messages(r.err)), Joined({
                                         "[INFO] Uploading file to server",
                                         "[INFO] Start fetching protect apk files",
                                         "[INFO] Protection task complete, start downloading protected apk.",
                                         "[INFO] Download Success, Verifying...",
                                         "[INFO] Verifying md5 checksum success",
                                         "[INFO] Done, file saved at " + (dir / "out.apk") + " ",
                                     }));

  // The cached lookup: exact bytes apart from the timestamp.
  ASSERT_EQ(cached_bodies.size(), 1u);
  auto body = testjson::Parse(cached_bodies[0].body);
  std::string ts = body["timestamp"];
  EXPECT_EQ(cached_bodies[0].body, R"({"akey":"AK","lib":"a.so:b\u0026c.so","md5":")" + Md5Hex(kInput) +
                                  R"(","shellType":"standard","shellVersion":"v2","sign":")" + Sign() +
                                  R"(","timestamp":")" + ts + "\"}\n");
  EXPECT_LE(std::abs(std::stoll(ts) - time(nullptr)), 60);
  auto cached = s.Requests("/api/v5/apk/cached");
  EXPECT_EQ(Header(cached[0], "Content-Type"), "application/json");
  EXPECT_EQ(Header(cached[0], "Content-Length"), std::to_string(cached_bodies[0].body.size()));

  // The upload: chunked multipart form, the file first, then seven fields in order.
  auto up = s.Requests("/api/v5/apk");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].query.substr(0, 2), "Q=");
  EXPECT_EQ(up[0].query.size(), 6u);
  EXPECT_EQ(Header(up[0], "Transfer-Encoding"), "chunked");
  EXPECT_EQ(Header(up[0], "Content-Length"), "");
  auto& parts = upload_bodies[0].parts;
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "in.apk");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(parts[0].value, kInput);
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 1; i < parts.size(); ++i) {
    fields.emplace_back(parts[i].name, parts[i].value);
    EXPECT_EQ(parts[i].content_type, "") << parts[i].name;
  }
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"type", "standard"},
                                                                     {"lib", "a.so:b&c.so"},
                                                                     {"akey", "AK"},
                                                                     {"timestamp", fields[3].second},
                                                                     {"sign", Sign()},
                                                                     {"shellVersion", "v2"},
                                                                     {"configID", "0"}}));
  // The run tag of the log prefix is the Q value.
  EXPECT_TRUE(Has(r.err, "] " + up[0].query.substr(2) + " ")) << r.err;
}

// The lookup names a task whose status reply is complete, so the run goes straight to the status
// request and sends no upload.
TEST_F(ProtectService, CacheHitSkipsTheUpload) {
  cached_json = R"({"success":true,"data":{"task_id":"old-task","status":0}})";
  status_json = Complete("old-task", s.URL(), "/files/r.apk", Md5Hex(kResult));
  RunResult r = Protect({"-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.Requests("/api/v5/apk").size(), 0u);
  EXPECT_EQ(s.Requests("/api/v5/apk/status")[0].query, "task_id=old-task&akey=AK");
  EXPECT_TRUE(Has(r.err, "[DEBUG] try fetch from cache\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[DEBUG] cache found:old-task\n")) << r.err;
}

TEST_F(ProtectService, NoCacheSkipsTheLookup) {
  RunResult r = Protect({"-nocache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cached_bodies.size(), 0u);
  EXPECT_FALSE(Has(r.err, "try fetch from cache"));
}

TEST_F(ProtectService, UnusableCacheRepliesMeanUpload) {
  // One reply does not parse, one has a task id but success false, and one has no data. Each
  // counts as a miss rather than an error, so the run ends with 0 after one upload.
  for (std::string reply : {"not json", R"({"success":false,"data":{"task_id":"x"}})", R"({"success":true})"}) {
    cached_json = reply;
    upload_bodies.clear();
    RunResult r = Protect();
    EXPECT_EQ(r.status, 0) << reply << r.err;
    EXPECT_EQ(upload_bodies.size(), 1u) << reply;
  }
}

TEST_F(ProtectService, CachedTaskThatFailsToDownloadIsUploadedAfresh) {
  cached_json = R"({"success":true,"data":{"task_id":"old-task"}})";
  s.svr.Get("/files/old.apk", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The old task points at a missing file; the new one at the real result.
  status_for = [this](const std::string& task) {
    // Both tasks report kResult's digest, so the old one fails on its 404 alone and not on
    // verification.
    return Complete(task, s.URL(), task == "old-task" ? "/files/old.apk" : "/files/r.apk", Md5Hex(kResult));
  };
  RunResult r = Protect({"-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[ERROR] download failed, response code: 404 Not Found\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[DEBUG] no cache found\n"));
  EXPECT_EQ(upload_bodies.size(), 1u);
  EXPECT_EQ(ReadFile(dir / "out.apk"), kResult);
}

// Standard output as the output gets the verified file and nothing else: not the bytes of a
// cached task's file that failed its digest, nor the line feeds that end the progress bar.
TEST_F(ProtectService, StandardOutputAsTheOutputHoldsTheFileAlone) {
  struct Case {
    std::string name;
    bool cached_bad;  // a cached task whose file fails its digest comes first
  };
  // The file is served whole and without an error status, so only the digest check can tell that
  // it is wrong.
  s.svr.Get("/files/old.apk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("wrong bytes of an old task", "application/octet-stream");
  });
  for (const Case& c : std::vector<Case>{{"-v, upload and download", false},
                                          {"a cached task's wrong file, then the upload", true}}) {
    SCOPED_TRACE(c.name);
    upload_bodies.clear();
    cached_json = c.cached_bad ? R"({"success":true,"data":{"task_id":"old-task"}})" : R"({"success":true,"data":{}})";
    status_for = [this](const std::string& task) {
      return Complete(task, s.URL(), task == "old-task" ? "/files/old.apk" : "/files/r.apk", Md5Hex(kResult));
    };
    // Protect always names out.apk as the output, so the client is started directly here. -v turns
    // on the progress output, which would spoil r.out if any of it went to standard output.
    RunResult r = e2e::Run({"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "/dev/stdout", "-v"},
                           dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kResult);
    EXPECT_EQ(upload_bodies.size(), 1u);
    EXPECT_TRUE(Has(r.err, "[INFO] Done, file saved at /dev/stdout \n")) << r.err;
  }
}

// An input written to while it is read (the preload library rewrites its first byte in place
// between two reads): the run ends with 6 and a line naming the path and what changed, before
// any reply is used; no task is fetched and no output made.
// On a file system that reports stale times the rewrite shows in nothing the digest's checks
// look at: the bytes sent are compared with the digest the fields sign, before those go out.
TEST_F(ProtectService, InputWrittenWhileReadEndsWithSix) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::string> lines;
    bool stale_times = false;
  };
  const std::string changed = "its modification time";
  const std::vector<Case> cases = {
      {"read for the cached lookup's digest",
       {},
       {"[ERROR] input file in.apk changed while it was read for its digest: " + changed}},
      {"read as it is sent, with -nocache",
       {"-nocache"},
       {"[ERROR] error: reading in.apk: the file changed while it was sent: " + changed,
        "[ERROR] input file in.apk changed while it was sent; it is not sent again"}},
      {"read for the cached lookup's digest, times stale",
       {},
       {"[ERROR] error: reading in.apk: the file changed while it was sent: its bytes are not the ones digested "
        "before (md5 ",
        "[ERROR] input file in.apk changed while it was sent; it is not sent again"},
       true},
  };
  const char* asan = std::getenv("ASAN_OPTIONS");
  Env env = {{"LD_PRELOAD", KELVANE_FSSHIM},
             {"ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"},
             {"KELVANE_SHIM_REWRITE", "in.apk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three pieces of every read size, and an old time, so that the rewrite shows in the times.
    WriteFile(dir / "in.apk", std::string(3 << 20, 'a'));
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "in.apk").c_str(), old, 0), 0);
    size_t polls = s.Requests("/api/v5/apk/status").size(), forms = 0;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      forms = upload_bodies.size();
    }
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "in.apk", "-o", "out.apk"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Env run_env = env;
    if (c.stale_times) run_env.push_back({"KELVANE_SHIM_STALE_TIMES", "in.apk"});
    RunResult r = RunWithEnv(args, run_env, dir.path, 60);
    EXPECT_EQ(r.status, 6) << r.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "check sign error"));
    EXPECT_EQ(s.Requests("/api/v5/apk/status").size(), polls);
    // No whole form reached the service: the signed fields never went out. (The service may
    // still be reading the broken request; what it has read holds no signed field either way.)
    std::lock_guard<std::mutex> lock(s.mu);
    for (size_t i = forms; i < upload_bodies.size(); ++i) {
      for (const Part& p : upload_bodies[i].parts) EXPECT_NE(p.name, "sign") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.apk"));
  }
}

// An input that is not the file digested by the time the upload would start, and one whose size
// says nothing of what it holds, end with 6 before any byte of them is sent: no task is made of
// another file, or of an empty one.
TEST_F(ProtectService, InputNotSendableEndsWithSixBeforeSending) {
  const std::string status_line = "[ERROR] input file /proc/self/status ";
  const std::string more = "it yields more bytes than its size of 0 bytes";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> extra;
    bool rename_during_lookup;
    std::string line;
    size_t lookups;
  } cases[] = {
      {"renamed over during the cached lookup", "in.apk", {}, true,
       "[ERROR] input file in.apk is not the file it was: another file has its name (device and inode)", 1},
      {"size 0 with content, cached lookup", "/proc/self/status", {}, false,
       status_line + "changed while it was read for its digest: " + more, 0},
      {"size 0 with content, -nocache", "/proc/self/status", {"-nocache"}, false,
       "[ERROR] input file /proc/self/status: " + more, 0},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "in.apk", kInput);
    during_lookup = nullptr;
    if (c.rename_during_lookup) {
      during_lookup = [this] {
        WriteFile(dir / "other.apk", "another file");
        std::filesystem::rename(dir / "other.apk", dir / "in.apk");
      };
    }
    size_t lookups = cached_bodies.size();
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", c.input, "-o", "out.apk"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = e2e::Run(args, dir.path);
    EXPECT_EQ(r.status, 6) << c.name << "\n" << r.err;
    std::string msgs = Joined(Messages(r.err));
    EXPECT_TRUE(Has(msgs, c.line)) << c.name << "\n" << msgs;
    EXPECT_FALSE(Has(msgs, "while it was sent")) << c.name << "\n" << msgs;
    EXPECT_EQ(cached_bodies.size() - lookups, c.lookups) << c.name;
    EXPECT_TRUE(upload_bodies.empty()) << c.name;
    EXPECT_EQ(s.Requests("/api/v5/apk").size(), 0u) << c.name;
  }
  during_lookup = nullptr;
}

TEST_F(ProtectService, UploadOutcomes) {
  struct Case {
    std::vector<std::pair<int, std::string>> replies;
    int status;
    size_t attempts;
    std::string line;
  } cases[] = {
      {{{200, R"({"success":false,"message":"has protected"})"}}, 18, 1, "[ERROR] message: has protected\n"},
      {{{400, R"({"success":true,"message":"daily upload overload"})"}}, 3, 1, "[ERROR] daily upload overload\n"},
      {{{200, R"({"success":false,"message":"x overload daily"})"}}, 2, 1, "[ERROR] message: x overload daily\n"},
      {{{400, R"({"message":"something else"})"}}, 7, 2, "[INFO] upload failed, retry\n"},
      {{{500, R"({"success":true})"}}, 7, 2, "[ERROR] response status code: 500\n"},
      {{{200, "not json"}}, 7, 2, "[ERROR] error: "},
      {{{200, R"({"success":true,"data":{"taskId":1}})"}}, 7, 2, "[INFO] Failed to upload file.\n"},
      {{{500, "x"}, {200, R"({"success":false,"message":"check sign error"})"}}, 10, 2, "[ERROR] message: check sign error\n"},
  };
  for (auto& c : cases) {
    upload_replies = c.replies;
    uploads = 0;
    upload_bodies.clear();
    testutil::RecordedClock clock;
    RunResult r = Protect({"-nocache"}, &clock);
    EXPECT_EQ(r.status, c.status) << c.replies[0].second << r.err;
    EXPECT_EQ(upload_bodies.size(), c.attempts) << c.replies[0].second;
    // A second attempt comes a second after the first.
    EXPECT_EQ(clock.slept, std::vector<int64_t>(c.attempts - 1, 1)) << c.replies[0].second;
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.line)) << r.err;
    EXPECT_EQ(s.Requests("/api/v5/apk/status").size(), 0u);
  }
}

TEST_F(ProtectService, SecondAttemptWaitsASecondAndSignsTheSame) {
  upload_replies = {{500, "busy"}, {200, R"({"success":true,"data":{"taskId":"new-task"}})"}};
  testutil::RecordedClock clock;
  RunResult r = Protect({"-nocache"}, &clock);
  ASSERT_EQ(r.status, 0) << r.err;
  auto up = s.Requests("/api/v5/apk");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(clock.slept.at(0), 1);
  auto& a = upload_bodies[0].parts;
  auto& b = upload_bodies[1].parts;
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(a[5].value, b[5].value);  // sign
  EXPECT_NE(Header(up[0], "Content-Type"), Header(up[1], "Content-Type"));  // fresh boundary
}

TEST_F(ProtectService, DownloadFailureAfterUploadEndsWith20) {
  status_json = Complete("new-task", s.URL(), "/files/r.apk", "0000");
  RunResult r = Protect({"-nocache"});
  EXPECT_EQ(r.status, 20);
  EXPECT_TRUE(Has(Joined(Messages(r.err)), "[ERROR] download failed, file md5 mismatch\n"
                                           "[INFO] Failed to download packed file.\n"
                                           "[INFO] task is complete but its file was not saved, you can try "
                                           "download it by -g flag and taskID: new-task\n"))
      << r.err;
  EXPECT_FALSE(Exists(dir / "out.apk"));
}

TEST_F(ProtectService, VerboseShowsDebugLinesAndTheProgressBar) {
  RunResult r = Protect({"-v", "-nocache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Messages(r.err)[0], std::string("[DEBUG] version:") + utils::Version);
  EXPECT_TRUE(Has(r.err, "[DEBUG] upload done\n")) << r.err;
  // Standard error is no terminal here: the bar is plain lines, never redrawn in place.
  EXPECT_FALSE(Has(r.err, "\r")) << r.err;
  EXPECT_TRUE(Has(r.err, "\n100% 27 B/27 B (")) << r.err;
  EXPECT_TRUE(Has(r.err, "[DEBUG] TaskId is new-task\n"));
  EXPECT_TRUE(Has(r.err, ", e.Akey: AK, sign: " + Sign() + ",type: , e.Lib: , shell version: , configID:0\n"));
  // With a regular output file, standard output still gets line feeds from the progress output,
  // and nothing but those.
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find_first_not_of('\n'), std::string::npos);
}

TEST_F(ProtectService, VerboseUploadOffATerminalWritesALineAtEachTenth) {
  // Larger than the transfer buffer twenty times over, so every tenth is reached by its own reads.
  const int64_t size = int64_t(20) << 20;
  WriteFile(dir / "in.apk", std::string(size_t(size), 'k'));
  RunResult r = Protect({"-v", "-nocache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "\r"));
  // Progress lines carry no log prefix, which is how they are told from the log.
  std::vector<std::string> steps;
  for (const std::string& line : Lines(r.err))
    if (LogPrefixLength(line) == 0) steps.push_back(line);
  ASSERT_EQ(steps.size(), 10u) << r.err;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    // The percentage fills three columns, and stoi skips the blanks in front of a shorter number.
    int percent = std::stoi(steps[i].substr(0, 3));
    // Each line has to fall in its own tenth: the first may show 10 to 19 percent, which divides
    // to 1 = i + 1, and the last has to show 100, which divides to 10.
    EXPECT_EQ(percent / 10, i + 1 < steps.size() ? int(i) + 1 : 10);
    EXPECT_EQ(steps[i].substr(3, 2), "% ");
    EXPECT_EQ(Has(steps[i], "/20.0 MiB ("), true);
  }
  // The last line comes before the upload's end is logged, and shows no times left.
  EXPECT_EQ(steps.back().rfind("100% 20.0 MiB/20.0 MiB (", 0), 0u);
  EXPECT_FALSE(Has(steps.back(), "["));
  EXPECT_LT(r.err.find(steps.back()), r.err.find("[DEBUG] upload done\n"));
}

TEST_F(ProtectService, JobChecksBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    bool usage;
  } cases[] = {
      {{"-url", s.URL(), "-akey", "AK", "-o", "o.apk"}, "[ERROR] skey is required", true},
      {{"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-o", "o.apk"}, "[ERROR] input file is required", true},
      {{"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "missing.apk", "-o", "o.apk"},
       "[ERROR] input file not exists", false},
  };
  for (auto& c : cases) {
    RunResult r = e2e::Run(c.args, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Messages(r.err)[0], c.line);
    // The usage text comes with a missing option only; a file that does not exist gets just its
    // error line.
    EXPECT_EQ(Has(r.out, "Usage: kelvane"), c.usage) << c.line;
    EXPECT_FALSE(Has(r.err, kSecret));
  }
  EXPECT_EQ(s.Requests().size(), 0u);
}

// The step that reads the input first decides the status: the lookup's digest fails with 7, and
// with -nocache the upload fails with 6. Neither run sends a request.
TEST_F(ProtectService, UnreadableInput) {
  // A directory passes the existence test but cannot be read.
  mkdir((dir / "d.apk").c_str(), 0755);
  RunResult cached = e2e::Run({"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "d.apk", "-o", "o.apk"}, dir.path);
  EXPECT_EQ(cached.status, 7);
  EXPECT_TRUE(Has(Joined(Messages(cached.err)), "[ERROR] input file can not be read\n")) << cached.err;
  RunResult direct =
      e2e::Run({"-url", s.URL(), "-akey", "AK", "-skey", kSecret, "-i", "d.apk", "-o", "o.apk", "-nocache"}, dir.path);
  EXPECT_EQ(direct.status, 6);
  EXPECT_TRUE(Has(Joined(Messages(direct.err)), "[ERROR] e.Input file can not read,")) << direct.err;
  EXPECT_EQ(s.Requests().size(), 0u);
}

TEST(ProtectUnreachable, ServiceDownEndsWith7) {
  TempDir dir;
  WriteFile(dir / "in.apk", "x");
  testutil::RecordedClock clock;
  RunResult r = e2e::RunHere(
      {"-url", "http://127.0.0.1:1/", "-akey", "AK", "-skey", "sk", "-i", "in.apk", "-o", "o.apk"}, dir.path,
      clock.Clock());
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(clock.slept, std::vector<int64_t>{1});
  auto msgs = Joined(Messages(r.err));
  EXPECT_TRUE(Has(msgs, "[INFO] Uploading file to server\n[ERROR] error: ")) << msgs;
  EXPECT_TRUE(Has(msgs, "[INFO] upload failed, retry\n")) << msgs;
  EXPECT_TRUE(Has(msgs, "[INFO] Failed to upload file.\n")) << msgs;
}

}  // namespace
}  // namespace e2e
