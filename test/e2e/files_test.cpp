// Odd inputs and outputs: special files, links, directories, long names, read-only directories,
// owners, and a run killed mid-download. Every case also lists the directory afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "service.h"

namespace e2e {
namespace {

const std::string kInput = "PK\x03\x04 an input apk";
const std::string kFile = "protected apk bytes\n\x01\x02";
constexpr int kNobody = 65534;

// The names in `dir`.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A service for all three jobs: no cached result, an upload that starts task "t-1", the task
// complete with `md5`, its file and a key package served.
struct FileService : ::testing::Test {
  Server s;
  TempDir dir;
  std::vector<Received> posts;
  std::string md5 = Md5Hex(kFile);
  std::string file_url = "/files/out.apk";  // where the complete task's file is

  void SetUp() override {
    PostRaw(s, "/api/v5/apk/cached", &posts,
            [](const httplib::Request&, httplib::Response& res) { Reply(res, R"({"success":true,"data":{}})"); });
    PostRaw(s, "/api/v5/apk", &posts, [](const httplib::Request&, httplib::Response& res) {
      Reply(res, R"({"success":true,"data":{"taskId":"t-1"}})");
    });
    PostRaw(s, "/api/v5/apk/genkey", &posts, [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, R"({"success":true,"data":{"path":"files/out.apk","md5":")" + md5 + R"(","key":"K"}})");
    });
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, Complete("t-1", s.URL(), file_url, md5));
    });
    s.svr.Get("/files/out.apk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFile, "application/octet-stream");
    });
    s.Start();
  }
  std::vector<std::string> ProtectArgs(const std::string& input, const std::string& output) {
    return {"-url", s.URL(), "-akey", "AK", "-skey", "SK", "-i", input, "-o", output};
  }
  std::vector<std::string> FetchArgs(const std::string& output) {
    return {"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", output};
  }
};

// The line that refuses a non-regular input.
std::string Refused(const std::string& path, const std::string& kind) {
  return "[ERROR] input file can not be used: " + path + ", it is " + kind + ", not a regular file";
}

TEST_F(FileService, InputKinds) {
  WriteFile(dir / "in.apk", kInput);
  ASSERT_EQ(mkdir((dir / "in.dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "idle.fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir / "fed.fifo").c_str(), 0644), 0);
  // A FIFO with a writer: this process holds its write end (and a read end, so the open returns).
  int fed = open((dir / "fed.fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fed, 0);
  ASSERT_EQ(write(fed, kInput.data(), kInput.size()), ssize_t(kInput.size()));
  // A pipe with the input in it, named through this process's descriptor table.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], kInput.data(), kInput.size()), ssize_t(kInput.size()));
  std::string pipe_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(p[0]);

  struct Case {
    std::string name, input;
    std::vector<std::string> extra;
    int status;
    std::string message;  // a line the run must show
    bool requests;        // whether the run may reach the service
  } cases[] = {
      {"pipe", pipe_path, {}, 6, Refused(pipe_path, "a pipe or FIFO"), false},
      {"FIFO with a writer", "fed.fifo", {}, 6, Refused("fed.fifo", "a pipe or FIFO"), false},
      {"FIFO without a writer", "idle.fifo", {}, 6, Refused("idle.fifo", "a pipe or FIFO"), false},
      {"character device", "/dev/zero", {}, 6, Refused("/dev/zero", "a character device"), false},
      {"directory, cached lookup", "in.dir", {}, 7, "[ERROR] read file failed", false},
      {"directory, no cached lookup", "in.dir", {"-nocache"}, 6, "[ERROR] e.Input file can not read", false},
      {"regular file", "in.apk", {}, 0, "[INFO] Verifying md5 checksum success", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = s.Requests().size();
    std::vector<std::string> args = ProtectArgs(c.input, "out.apk");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = e2e::Run(args, dir.path, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.message)) << r.err;
    if (!c.requests) {
      EXPECT_EQ(s.Requests().size(), before);
    }
    std::set<std::string> want = {"in.apk", "in.dir", "idle.fifo", "fed.fifo"};
    if (c.status == 0) want.insert("out.apk");
    EXPECT_EQ(Listing(dir.path), want);
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
    }
    std::filesystem::remove(dir / "out.apk");
  }
  close(fed);
  close(p[0]);
  close(p[1]);
}

// One output kind: how the directory is prepared, the output argument, and what must hold after.
struct OutputCase {
  std::string name;
  std::function<std::string(const std::string& d)> setup;  // returns the -o value (relative to d)
  int status;
  std::string message;  // a line the run must show
  std::set<std::string> listing;  // the directory afterwards
  std::function<void(const std::string& d)> check;
  bool root = false;  // runs only as root
  int uid = -1;       // run as this user (-1: as the test)
  std::string wrong_md5;  // the task reports this digest instead of the right one
};

bool IsLink(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Slurp(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  return got;
}

TEST_F(FileService, OutputKinds) {
  const bool root = geteuid() == 0;
  const std::string long_name = std::string(250 - 4, 'n') + ".apk";
  TempDir tmp;  // TMPDIR of the runs: must stay empty
  chmod(tmp.path.c_str(), 0777);
  chmod(dir.path.c_str(), 0755);  // the read-only case runs as another user when the test is root
  std::string fifo_got;
  std::thread fifo_reader;
  ino_t ro_inode = 0;
  OutputCase cases[] = {
      {"symlink: the target is replaced, the link stays",
       [](const std::string& d) {
         WriteFile(d + "/target.apk", "old");
         EXPECT_EQ(symlink("target.apk", (d + "/link.apk").c_str()), 0);
         return "link.apk";
       },
       0, "[INFO] Done, file saved at ", {"link.apk", "target.apk"},
       [](const std::string& d) {
         EXPECT_TRUE(IsLink(d + "/link.apk"));
         EXPECT_EQ(ReadFile(d + "/target.apk"), kFile);
       },
       false, -1, ""},
      {"dangling symlink: the target is made",
       [](const std::string& d) {
         EXPECT_EQ(symlink("made.apk", (d + "/link.apk").c_str()), 0);
         return "link.apk";
       },
       0, "[INFO] Verifying md5 checksum success", {"link.apk", "made.apk"},
       [](const std::string& d) {
         EXPECT_TRUE(IsLink(d + "/link.apk"));
         EXPECT_EQ(ReadFile(d + "/made.apk"), kFile);
       },
       false, -1, ""},
      {"character device: written as it comes",
       [](const std::string&) { return "/dev/null"; }, 0, "[INFO] Verifying md5 checksum success", {},
       [](const std::string&) {
         struct stat st;
         ASSERT_EQ(stat("/dev/null", &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
       },
       false, -1, ""},
      {"character device, wrong digest",
       [](const std::string&) { return "/dev/null"; }, 20, "[ERROR] file md5 mismatch", {},
       [](const std::string&) {
         struct stat st;
         ASSERT_EQ(stat("/dev/null", &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
       },
       false, -1, std::string(32, '0')},
      {"FIFO: written as it comes",
       [&](const std::string& d) {
         EXPECT_EQ(mkfifo((d + "/out.fifo").c_str(), 0644), 0);
         fifo_reader = std::thread([&fifo_got, p = d + "/out.fifo"] {
           int fd = open(p.c_str(), O_RDONLY);
           if (fd >= 0) fifo_got = Slurp(fd), close(fd);
         });
         return "out.fifo";
       },
       0, "[INFO] Verifying md5 checksum success", {"out.fifo"},
       [&](const std::string&) {
         fifo_reader.join();
         EXPECT_EQ(fifo_got, kFile);
       },
       false, -1, ""},
      {"existing directory",
       [](const std::string& d) {
         EXPECT_EQ(mkdir((d + "/out.apk").c_str(), 0755), 0);
         return "out.apk";
       },
       1, "[ERROR] output file can not be used: out.apk, it is a directory", {"out.apk"},
       [](const std::string& d) { EXPECT_TRUE(std::filesystem::is_empty(d + "/out.apk")); },
       false, -1, ""},
      {"parent is a file",
       [](const std::string& d) {
         WriteFile(d + "/blocker", "a file where a directory should be");
         return "blocker/out.apk";
       },
       1, "[ERROR] output file can not be used: blocker/out.apk, a parent of it is not a directory", {"blocker"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/blocker"), "a file where a directory should be"); },
       false, -1, ""},
      {"250-byte name",
       [&](const std::string&) { return long_name; }, 0, "[INFO] Verifying md5 checksum success", {long_name},
       [&](const std::string& d) { EXPECT_EQ(ReadFile(d + "/" + long_name), kFile); },
       false, -1, ""},
      {"read-only directory, writable file: written in place",
       [&](const std::string& d) {
         EXPECT_EQ(mkdir((d + "/ro").c_str(), 0755), 0);
         WriteFile(d + "/ro/out.apk", "an older and longer result");
         if (root) {
           EXPECT_EQ(chown((d + "/ro/out.apk").c_str(), kNobody, kNobody), 0);
         }
         chmod((d + "/ro/out.apk").c_str(), 0666);
         chmod((d + "/ro").c_str(), 0555);
         struct stat st;
         stat((d + "/ro/out.apk").c_str(), &st);
         ro_inode = st.st_ino;
         return "ro/out.apk";
       },
       0, "[INFO] Verifying md5 checksum success", {"ro"},
       [&](const std::string& d) {
         EXPECT_EQ(Listing(d + "/ro"), std::set<std::string>{"out.apk"});
         EXPECT_EQ(ReadFile(d + "/ro/out.apk"), kFile);
         struct stat st;
         ASSERT_EQ(stat((d + "/ro/out.apk").c_str(), &st), 0);
         EXPECT_EQ(st.st_ino, ro_inode);
         chmod((d + "/ro").c_str(), 0755);
       },
       false, root ? kNobody : -1, ""},
      {"file of another owner, run as root: owner, group and mode kept",
       [](const std::string& d) {
         WriteFile(d + "/out.apk", "old");
         EXPECT_EQ(chown((d + "/out.apk").c_str(), 12345, 23456), 0);
         EXPECT_EQ(chmod((d + "/out.apk").c_str(), 0640), 0);
         return "out.apk";
       },
       0, "[INFO] Verifying md5 checksum success", {"out.apk"},
       [](const std::string& d) {
         EXPECT_EQ(ReadFile(d + "/out.apk"), kFile);
         struct stat st;
         ASSERT_EQ(stat((d + "/out.apk").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 12345u);
         EXPECT_EQ(st.st_gid, 23456u);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       },
       true, -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && !root) continue;  // needs root: skipped
    TempDir d;
    chmod(d.path.c_str(), 0777);
    std::string output = c.setup(d.path);
    md5 = c.wrong_md5.empty() ? Md5Hex(kFile) : c.wrong_md5;
    size_t before = s.Requests().size();
    RunResult r = RunAs(FetchArgs(output), {{"TMPDIR", tmp.path}}, c.uid, d.path, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.message)) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(s.Requests().size(), before);  // refused before any request
    }
    EXPECT_EQ(Listing(d.path), c.listing);
    c.check(d.path);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  }
  if (fifo_reader.joinable()) fifo_reader.join();
}

TEST_F(FileService, EveryJobChecksTheOutputBeforeAnyRequest) {
  WriteFile(dir / "in.apk", kInput);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  std::vector<std::string> key = {"-url", s.URL(), "-akey", "AK", "-skey", "SK", "-type", "wbaes", "-o", "out"};
  for (const auto& args : {ProtectArgs("in.apk", "out"), FetchArgs("out"), key}) {
    SCOPED_TRACE(args[args.size() - 1] + " " + args[6]);
    RunResult r = e2e::Run(args, dir.path, 60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "output file can not be used: out, it is a directory")) << r.err;
    EXPECT_EQ(Listing(dir.path), (std::set<std::string>{"in.apk", "out"}));
  }
  EXPECT_TRUE(s.Requests().empty());
}

// A copy of the preload library that every user can load; with it the file system has no
// unnamed files, so the download goes to a named temporary file.
Env NoUnnamedFiles() {
  static TempDir dir;
  static const std::string shim = [] {
    std::string p = dir / "libfsshim.so";
    std::filesystem::copy_file(KELVANE_FSSHIM, p);
    chmod(dir.path.c_str(), 0755);
    return p;
  }();
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string opts = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  return {{"LD_PRELOAD", shim}, {"KELVANE_SHIM_NO_TMPFILE", "1"}, {"ASAN_OPTIONS", opts + "verify_asan_link_order=0"}};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every signal whose default action ends the process, while the download is under way: the
// unnamed temporary file goes with the process whatever ends it; a named one is removed by
// every signal that can be caught (a fault or an abort through the fault line, status 1), and
// only a SIGKILL leaves it.
TEST_F(FileService, KilledMidDownloadLeavesNothingBehind) {
  // The file server sends part of the file, then stalls until the run is stopped.
  std::atomic<int> pid{0};
  std::atomic<int> sig{0};
  std::atomic<bool> stop{false};
  s.svr.Get("/files/slow.apk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string part(64 * 1024, 'x');
        sink.write(part.data(), part.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the program
        if (pid.load() > 0) kill(pid.load(), sig.load());
      }
      for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    });
  });
  file_url = "/files/slow.apk";
  const Env unnamed = {}, named = NoUnnamedFiles();
  struct Row {
    const char* temp;
    int signal;
    int status;
    bool stray;  // the named temporary file stays
    bool fault;  // through the fault line (the sanitizers keep those signals for themselves)
  } rows[] = {
      {"unnamed", SIGKILL, 128 + SIGKILL, false, false},
      {"unnamed", SIGTERM, 128 + SIGTERM, false, false},
      {"unnamed", SIGQUIT, 128 + SIGQUIT, false, false},
      {"named", SIGKILL, 128 + SIGKILL, true, false},
      {"named", SIGTERM, 128 + SIGTERM, false, false},
      {"named", SIGINT, 128 + SIGINT, false, false},
      {"named", SIGHUP, 128 + SIGHUP, false, false},
      {"named", SIGQUIT, 128 + SIGQUIT, false, false},
      {"named", SIGUSR1, 128 + SIGUSR1, false, false},
      {"named", SIGALRM, 128 + SIGALRM, false, false},
      {"named", SIGXCPU, 128 + SIGXCPU, false, false},
      {"named", SIGTRAP, 128 + SIGTRAP, false, false},
      {"named", SIGSYS, 128 + SIGSYS, false, false},
      {"named", SIGSTKFLT, 128 + SIGSTKFLT, false, false},
      {"named", SIGRTMIN, 128 + SIGRTMIN, false, false},
      {"named", SIGRTMAX, 128 + SIGRTMAX, false, false},
      {"named", SIGABRT, 1, false, true},
      {"named", SIGSEGV, 1, false, true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.temp) + " temporary file, " + strsignal(row.signal));
    if (row.fault && kSanitized) continue;
    sig = row.signal;
    pid = 0;
    TempDir d;
    WriteFile(d / "out.apk", "previous result");
    RunResult r = RunWithEnv({"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", "out.apk"},
                             std::string(row.temp) == "named" ? named : unnamed, d.path, 60, &pid);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (row.fault) {
      std::vector<std::string> msgs = Messages(r.err);
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back(), std::string("[ERROR] error: ") + strsignal(row.signal));
    }
    EXPECT_EQ(ReadFile(d / "out.apk"), "previous result");
    std::set<std::string> names = Listing(d.path);
    EXPECT_EQ(names.erase("out.apk"), 1u);
    if (row.stray) {
      // What a SIGKILL leaves: the hidden temporary file, and nothing else.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(Shaped(*names.begin(), ".kelvane-AAAAAA")) << *names.begin();
    } else {
      EXPECT_TRUE(names.empty()) << *names.begin();
    }
  }
  stop = true;
  // The handler reads `stop` and `pid` from this frame: let it finish before they go.
  s.Stop();
}

}  // namespace
}  // namespace e2e
