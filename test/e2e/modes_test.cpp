// The mode, ACL and attributes an output ends with: a new output as the kernel makes a new file
// (the file-creation mask, a directory's default ACL), a replaced one with what it had less what
// the kernel drops on a write (set-ID bits, a file capability); append-only and immutable outputs
// refused before any request.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outputkit.h"
#include "service.h"

namespace e2e {
namespace {

const std::string kFile = "protected apk bytes\n\x01\x02";
const std::string kOld = "an older and longer result";

// The value of the extended attribute `name` of `path`, "-" when it has none.
std::string Attr(const std::string& path, const char* name) {
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("-") : std::string(buf, size_t(n));
}

// The permission bits in octal.
std::string Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", unsigned(st.st_mode & 07777));
  return buf;
}

// Runs a command line of the test's own (setfacl, setcap, chattr); true when it succeeded.
bool Sh(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// The wrapper that runs the program with the file-creation mask `mask`.
std::vector<std::string> WithUmask(const std::string& mask) {
  return {"/bin/sh", "-c", "umask " + mask + "; exec \"$0\" \"$@\""};
}

// A service whose task "t-1" is complete and whose file is kFile.
struct Modes : ::testing::Test {
  Server s;
  TempDir d;

  void SetUp() override {
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      Reply(res, Complete("t-1", s.URL(), "/files/out.apk", Md5Hex(kFile)));
    });
    s.svr.Get("/files/out.apk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFile, "application/octet-stream");
    });
    s.Start();
    chmod(d.path.c_str(), 0755);
  }

  RunResult Fetch(const std::string& output, const Env& env = {}, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", output};
    return wrapper.empty() ? RunWithEnv(args, env, "", 60) : RunWrapped(wrapper, args, env, "", 60);
  }
};

// A new output gets the mode and ACL that a file made with open(O_CREAT, 0644) gets in the same
// directory under the same mask: the mask applies, or the directory's default ACL instead (an
// fchmod after creation would rewrite the ACL's mask and let other users read it).
TEST_F(Modes, NewOutputsAreMadeAsTheKernelMakesThem) {
  bool acls = Sh("setfacl -m d:u:nobody:rw " + d.path) && Sh("setfacl -b " + d.path);
  struct Case {
    std::string name;
    std::string acl;   // the directory's default ACL (setfacl -m), if any
    std::string mask;  // the run's file-creation mask
    Env env = {};
  };
  const std::string acl = "d:u:nobody:rw,d:g::r,d:o::-,d:m:rw";
  const std::vector<Case> cases = {
      {"a plain directory", "", "022"},
      {"a plain directory, mask 077", "", "077"},
      {"a default ACL", acl, "022"},
      {"a default ACL, the named temporary file", acl, "022", WithShim({{"KELVANE_SHIM_NO_TMPFILE", "1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.acl.empty() && !acls) {
      std::cout << "[ SKIPPED  ] no setfacl, or no ACLs here: " << c.name << "\n";
      continue;
    }
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    if (!c.acl.empty()) {
      ASSERT_TRUE(Sh("setfacl -m " + c.acl + " " + dir.path));
    }
    mode_t old = umask(mode_t(std::stoul(c.mask, nullptr, 8)));
    int fd = open((dir / "ref").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    umask(old);
    ASSERT_GE(fd, 0);
    close(fd);
    RunResult r = Fetch(dir / "out.apk", c.env, WithUmask(c.mask));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "out.apk"), kFile);
    EXPECT_EQ(Mode(dir / "out.apk"), Mode(dir / "ref"));
    EXPECT_TRUE(Attr(dir / "out.apk", "system.posix_acl_access") == Attr(dir / "ref", "system.posix_acl_access"));
  }
}

// A replaced output keeps its mode, ACL and attributes, less the set-user-ID bit, the
// set-group-ID bit where the group may execute (the kernel keeps it otherwise) and a file
// capability: downloaded code never runs with privileges granted to the code it replaces. The
// same holds for an output copied into in place (its directory immutable, so that it takes no file
// even from root).
TEST_F(Modes, ReplacedOutputsLoseWhatAWriteLoses) {
  bool acls = Sh("setfacl -m u:nobody:r " + d.path) && Sh("setfacl -b " + d.path);
  struct Case {
    std::string name;
    mode_t mode;
    std::string want;  // what Summary gives afterwards
    bool cap = false;  // a file capability on the old output (root)
    bool acl = false;       // an ACL on the old output
    bool dir_acl = false;   // a default ACL on its directory
    bool in_place = false;  // the directory is made immutable: copied in place (root)
  };
  const std::vector<Case> cases = {
      {"set-user-ID", 04755, "0755 cap=- acl=- new"},
      {"set-group-ID, group execute", 02755, "0755 cap=- acl=- new"},
      {"both", 06750, "0750 cap=- acl=- new"},
      {"set-group-ID without group execute: kept, as the kernel keeps it", 02644, "2644 cap=- acl=- new"},
      {"a file capability", 0750, "0750 cap=- acl=- new", true},
      {"an ACL, and a default ACL on the directory", 0640, "0640 cap=- acl=yes new", false, true, true},
      {"no ACL in a directory with a default ACL: still none", 0640, "0640 cap=- acl=- new", false, false, true},
      {"copied in place: set-user-ID and a file capability", 04755, "0755 cap=- acl=- new", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.cap || c.in_place) && !Root()) {
      std::cout << "[ SKIPPED  ] needs root: " << c.name << "\n";
      continue;
    }
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    const std::string out = dir / "out.apk";
    WriteFile(out, kOld);
    chmod(out.c_str(), c.mode);
    if (c.cap && !Sh("setcap cap_net_raw+ep " + out)) {
      std::cout << "[ SKIPPED  ] no setcap, or no file capabilities here: " << c.name << "\n";
      continue;
    }
    if ((c.acl || c.dir_acl) && !acls) {
      std::cout << "[ SKIPPED  ] no setfacl, or no ACLs here: " << c.name << "\n";
      continue;
    }
    if (c.dir_acl) {
      ASSERT_TRUE(Sh("setfacl -m d:u:nobody:rw " + dir.path));
    }
    if (c.acl) {
      ASSERT_TRUE(Sh("setfacl -m u:nobody:r " + out));
    }
    if (c.in_place && !Sh("chattr +i " + dir.path)) {
      std::cout << "[ SKIPPED  ] no chattr +i here: " << c.name << "\n";
      continue;
    }
    RunResult r = Fetch(out);
    if (c.in_place) Sh("chattr -i " + dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string summary = Mode(out) + " cap=" + (Attr(out, "security.capability") == "-" ? "-" : "yes") +
                          " acl=" + (Attr(out, "system.posix_acl_access") == "-" ? "-" : "yes") + " " +
                          (ReadFile(out) == kFile ? "new" : "old");
    EXPECT_EQ(summary, c.want);
  }
}

// An append-only or immutable output can be neither replaced nor written over, by root either:
// refused before any request, the file left as it was.
TEST_F(Modes, AppendOnlyAndImmutableOutputsAreRefused) {
  if (!Root()) GTEST_SKIP() << "needs root: chattr +a, +i";
  for (const std::string flag : {"a", "i"}) {
    SCOPED_TRACE(flag);
    const std::string out = d / ("out-" + flag + ".apk");
    WriteFile(out, kOld);
    if (!Sh("chattr +" + flag + " " + out)) {
      std::cout << "[ SKIPPED  ] no chattr +" << flag << " here\n";
      continue;
    }
    size_t requests = s.Requests().size();
    RunResult r = Fetch(out);
    Sh("chattr -" + flag + " " + out);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string why = flag == "a" ? "it is append-only (chattr +a)" : "it is immutable (chattr +i)";
    EXPECT_TRUE(Has(Joined(Messages(r.err)),
                    "[ERROR] output file can not be used: " + out + ", " + why + ": operation not permitted"))
        << r.err;
    EXPECT_EQ(s.Requests().size(), requests);
    EXPECT_EQ(ReadFile(out), kOld);
  }
}

}  // namespace
}  // namespace e2e
