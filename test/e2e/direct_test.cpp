// A pipe or FIFO as the output: its reader gets the whole verified file or what a failure leaves
// it, never a file cut by a signal or bytes the temporary file took after its digest; a TMPDIR
// that cannot hold the temporary file is refused before any request, and a full one is named.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outputkit.h"
#include "pattern.h"
#include "service.h"
#include "utils/utils.h"

namespace e2e {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// A service whose task "t-1" is complete and whose file is `served`.
struct DirectOutputs : ::testing::Test {
  Server s;
  std::string served = testutil::Pattern(3 * kMiB + 5);  // three whole pieces and a short one
  // A file server address that names the default service's host: the reports are then taken
  // for the default service's, whose mirror copy is tried first.
  const std::string kDefaultPrefix = std::string("/_//") + utils::kDefaultHost;
  bool mirror = false;  // the reports come from the default service, with a mirror copy

  void SetUp() override {
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      if (mirror) {
        Reply(res, Complete("t-1", s.URL() + kDefaultPrefix, "/files/out.apk", Md5Hex(served), s.URL() + "/mirror/out.apk"));
        return;
      }
      Reply(res, Complete("t-1", s.URL(), "/files/out.apk", Md5Hex(served)));
    });
    for (const std::string& path : {std::string("/files/out.apk"), kDefaultPrefix + "/files/out.apk", std::string("/mirror/out.apk")}) {
      s.svr.Get(path, [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/octet-stream");
      });
    }
    s.Start();
  }

  std::vector<std::string> Args(const std::string& output) {
    return {"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", output};
  }
};

// What a run writing into a pipe gave, and what the pipe's reader got.
struct Piped {
  RunResult r;
  std::string got;
  std::string output;  // the -o value, naming the pipe
};

// Runs `-g` into a pipe whose reader takes at most `take` bytes and then leaves (closes it).
Piped IntoPipe(DirectOutputs* t, const Env& env, size_t take = std::string::npos) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  Piped out;
  out.output = "/proc/self/fd/" + std::to_string(p[1]);
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while (out.got.size() < take && (n = read(p[0], buf, std::min(sizeof buf, take - out.got.size()))) > 0)
      out.got.append(buf, size_t(n));
    close(p[0]);
  });
  out.r = RunWithEnv(t->Args(out.output), env, "", 60);
  close(p[1]);  // the reader sees the end once the run's copy is gone too
  reader.join();
  return out;
}

// A signal sent while the verified file is copied into the pipe (the shim raises it at the first
// read past the temporary file's start, when a whole piece already went out) waits until the
// copy is whole, then ends the run as it would have; a reader that leaves ends the copy.
TEST_F(DirectOutputs, SignalsWaitForTheWholeCopy) {
  struct Case {
    std::string name;
    Env env;
    int status;
    std::string line;  // a message of the run
    bool done;         // "Done" was reached
  };
  auto raise = [](int sig) { return WithShim({{"KELVANE_SHIM_RAISE", "pread:" + std::to_string(sig)}}); };
  std::vector<Case> cases = {
      {"no signal", {}, 0, "[INFO] Verifying md5 checksum success", true},
      {"SIGTERM", raise(SIGTERM), 128 + SIGTERM, "[INFO] Download Success, Verifying...", false},
      {"SIGINT", raise(SIGINT), 128 + SIGINT, "[INFO] Download Success, Verifying...", false},
      {"SIGHUP", raise(SIGHUP), 128 + SIGHUP, "[INFO] Download Success, Verifying...", false},
      {"SIGUSR1", raise(SIGUSR1), 128 + SIGUSR1, "[INFO] Download Success, Verifying...", false},
      {"SIGTERM, named temporary file", WithShim({{"KELVANE_SHIM_RAISE", "pread:15"}, {"KELVANE_SHIM_NO_TMPFILE", "1"}}),
       128 + SIGTERM, "[INFO] Download Success, Verifying...", false},
#if !defined(__SANITIZE_ADDRESS__)
      // The sanitizers report a crash signal themselves, without the fault guard's line.
      {"SIGSEGV sent by another process", raise(SIGSEGV), 1, "[ERROR] error: Segmentation fault", false},
      {"SIGBUS sent by another process", raise(SIGBUS), 1, "[ERROR] error: Bus error", false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Piped p = IntoPipe(this, c.env);
    EXPECT_FALSE(p.r.timed_out);
    EXPECT_EQ(p.r.status, c.status) << p.r.err;
    std::string log = Joined(Messages(p.r.err));
    EXPECT_TRUE(Has(log, c.line)) << p.r.err;
    EXPECT_EQ(Has(log, "[INFO] Done, file saved at "), c.done) << p.r.err;
    EXPECT_EQ(p.got.size(), served.size());
    EXPECT_TRUE(p.got == served);
  }
  // The reader leaves after one piece: the next write finds no reader (SIGPIPE is ignored).
  Piped p = IntoPipe(this, {}, kMiB);
  EXPECT_EQ(p.r.status, 20) << p.r.err;
  EXPECT_TRUE(Has(Joined(Messages(p.r.err)), "[ERROR] Write file failedwrite " + p.output + ": broken pipe")) << p.r.err;
  EXPECT_TRUE(Has(Joined(Messages(p.r.err)), "[ERROR] the file of task t-1 was not saved; -g t-1 fetches it again"));
  EXPECT_EQ(p.got.size(), kMiB);
}

// A mirror copy that the pipe could not take (its reader is gone) is not followed by the file
// server's copy: a second copy would come after the first one's part, and a local failure would
// meet it too.
TEST_F(DirectOutputs, NoSecondCopyAfterALocalFailure) {
  mirror = true;
  served = "protected apk bytes";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const std::string output = "/proc/self/fd/" + std::to_string(p[1]);
  RunResult r = e2e::Run(Args(output), "", 60);
  close(p[1]);
  EXPECT_EQ(r.status, 20) << r.err;
  EXPECT_TRUE(Has(Joined(Messages(r.err)), "[ERROR] download failed, write " + output + ": broken pipe")) << r.err;
  EXPECT_EQ(s.Requests("/mirror/out.apk").size(), 1u);
  EXPECT_EQ(s.Requests(kDefaultPrefix + "/files/out.apk").size(), 0u);
}

// The bytes copied out of the temporary file are digested again; when they differ from what was
// verified (the shim changes a byte of the nameless file before the copy reads it), the last
// piece is held back, so the reader never gets the whole length, and the run ends with 20.
TEST_F(DirectOutputs, TheCopyIsDigestedAgain) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "made in a private directory and unlinked" : "unnamed");
    Env env = {{"KELVANE_SHIM_CHANGE_DELETED", "1"}};
    if (named) env.push_back({"KELVANE_SHIM_NO_TMPFILE", "1"});
    Piped p = IntoPipe(this, WithShim(env));
    EXPECT_EQ(p.r.status, 20) << p.r.err;
    EXPECT_TRUE(Has(Joined(Messages(p.r.err)), "[ERROR] Write file failedthe temporary file in /tmp does not read back "
                                               "as verified; " + p.output + " got 3145728 of its 3145733 bytes"))
        << p.r.err;
    EXPECT_FALSE(Has(p.r.err, "Verifying md5 checksum success"));
    EXPECT_EQ(p.got.size(), 3 * kMiB);
  }
}

// On a file system without unnamed files the temporary file is made in a private directory of
// its own and both are unlinked at once: nothing is left in TMPDIR, even one whose set-group-ID
// bit the private directory inherits (that bit lets no one in).
TEST_F(DirectOutputs, TheNamedFallbackLeavesNothing) {
  for (mode_t mode : {mode_t(0777), mode_t(02777)}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    chmod(tmp.path.c_str(), mode);
    Piped p = IntoPipe(this, WithShim({{"KELVANE_SHIM_NO_TMPFILE", "1"}, {"TMPDIR", tmp.path}}));
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    EXPECT_TRUE(p.got == served);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  }
}

// A FIFO as the output with TMPDIR set to what cannot hold its temporary file: refused before any
// request, with a line naming TMPDIR and why; a full TMPDIR fails the download and is named.
TEST_F(DirectOutputs, TmpdirThatCannotHoldTheFile) {
  struct Case {
    std::string name;
    bool root;                                          // needs root (mounts): skipped otherwise
    std::function<std::string(const std::string& d)> tmpdir;  // prepares it below the directory, gives it
    std::string reason;                                 // the line's end
    Env env = {};
    int status = 1;
  };
  std::vector<std::unique_ptr<Tmpfs>> mounts;
  const std::vector<Case> cases = {
      {"missing", false, [](const std::string& d) { return d + "/missing"; }, "no such file or directory"},
      {"a file", false,
       [](const std::string& d) {
         WriteFile(d + "/file", "x");
         return d + "/file";
       },
       "not a directory"},
      {"a dangling link", false,
       [](const std::string& d) {
         EXPECT_EQ(symlink((d + "/nowhere").c_str(), (d + "/link").c_str()), 0);
         return d + "/link";
       },
       "no such file or directory"},
      {"a directory the user may not write", false,
       [](const std::string& d) {
         EXPECT_EQ(mkdir((d + "/ro").c_str(), 0555), 0);
         chmod((d + "/ro").c_str(), 0555);
         return d + "/ro";
       },
       "permission denied"},
      {"a read-only file system", true,
       [&mounts](const std::string& d) {
         mounts.push_back(std::make_unique<Tmpfs>(d + "/rofs", "1m", true));
         return d + "/rofs";
       },
       "read-only file system"},
      {"a file system that keeps no permissions", false, [](const std::string& d) { return d + "/tmp"; },
       "a directory made there with 0700 shows 0777, owner " + std::to_string(Root() ? kNobody : int(getuid())) +
           ": its file system keeps no permissions, so the file would be open to other users",
       WithShim({{"KELVANE_SHIM_NO_TMPFILE", "1"}, {"KELVANE_SHIM_NO_PERMISSIONS", "1"}})},
      {"full", true,
       [&mounts](const std::string& d) {
         mounts.push_back(std::make_unique<Tmpfs>(d + "/full", "256k"));
         chmod((d + "/full").c_str(), 0777);
         Fill(d + "/full/filler");
         return d + "/full";
       },
       "", {}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && !Root()) {
      std::cout << "[ SKIPPED  ] needs root: " << c.name << "\n";
      continue;
    }
    TempDir d;
    chmod(d.path.c_str(), 0755);
    mkdir((d / "tmp").c_str(), 0777);
    chmod((d / "tmp").c_str(), 0777);
    const std::string fifo = d / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    chmod(fifo.c_str(), 0666);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string tmpdir = c.tmpdir(d.path);
    Env env = c.env;
    env.push_back({"TMPDIR", tmpdir});
    size_t requests = s.Requests().size();
    RunResult r = Root() ? RunWrapped(AsNobody(), Args(fifo), env, "", 60) : RunWithEnv(Args(fifo), env, "", 60);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string line = c.status == 1 ? "[ERROR] output file can not be used: " + fifo +
                                           ", no temporary file can be made in TMPDIR " + tmpdir + ": " + c.reason
                                     : "[ERROR] Write file failedwrite the temporary file in TMPDIR " + tmpdir +
                                           ": no space left on device";
    EXPECT_TRUE(Has(Joined(Messages(r.err)), line)) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(s.Requests().size(), requests);
    }
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0);  // nothing reached the reader
    close(reader);
    mounts.clear();
  }
}

}  // namespace
}  // namespace e2e
