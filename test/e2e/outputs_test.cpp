// Outputs as the kernel resolves them: links planted by another user, magic links to pipes, ".."
// after a link across file systems, device nodes and sockets, a trailing slash, directories that
// take no file, a copy in place on a full disk or under a signal, an error reply into a FIFO, and
// the named temporary file of a file system without unnamed ones. Each row runs `-g` and checks
// the status, a line, whether a request was made, the whole tree of its directory before and
// after, and the bytes where the file lands (or what stayed there).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "outputkit.h"
#include "pattern.h"
#include "service.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testutil::Pattern;

const std::string kFile = "protected apk bytes\n\x01\x02";
const std::string kOld = "an older and longer result";

// Every entry below `dir`, links not followed; directories end with "/".
void List(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = prefix + e.path().filename().string();
    bool is_dir = fs::is_directory(e.symlink_status());
    out->insert(is_dir ? name + "/" : name);
    if (is_dir) List(e.path().string(), name + "/", out);
  }
}
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  List(dir, "", &out);
  return out;
}

// Gives the owner back every right on the directories below `dir`, so that they can be removed.
void OpenUp(const std::string& dir) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (!fs::is_directory(e.symlink_status())) continue;
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    OpenUp(e.path().string());
  }
}

// One output case.
struct Row {
  std::string name;
  bool root = false;                                        // needs root: skipped otherwise
  std::function<std::string(const std::string& d)> setup = {};  // prepares the directory, gives the -o value
  std::set<std::string> before = {};                        // the tree of the directory before the run
  std::set<std::string> after = {};                         // and after it
  int status = 0;
  std::string line = "[INFO] Verifying md5 checksum success";  // a message the run shows
  std::function<std::string(const std::string& d, const RunResult& r)> got = {};  // the bytes checked
  std::string bytes = kFile;                                // what `got` must give
  std::vector<std::string> wrapper = {};                    // runs the program through it
  Env env = {};
  std::string served = kFile;                               // the file server's bytes
  int code = 200;                                           // and its status
  std::string md5 = "";                                     // the digest reported, when not the served bytes'
  bool fault = false;                                       // status 1 from the fault guard, after the requests
  std::function<void(const std::string& d)> during = {};    // changes the directory after the check
};

// A setup that only names the output.
std::function<std::string(const std::string&)> Named(const std::string& output) {
  return [output](const std::string&) { return output; };
}

// A setup that writes `bytes` to `name`, the output.
std::function<std::string(const std::string&)> Existing(const std::string& name, const std::string& bytes) {
  return [name, bytes](const std::string& d) {
    WriteFile(d + "/" + name, bytes);
    return name;
  };
}

// Nothing to read: the run must leave nothing anywhere.
std::string Nothing(const std::string&, const RunResult&) { return ""; }

// The bytes of `name` in the row's directory.
std::function<std::string(const std::string&, const RunResult&)> In(const std::string& name) {
  return [name](const std::string& d, const RunResult&) { return ReadFile(d + "/" + name); };
}

// What can be read from `fd` without waiting.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  return got;
}

// What writers did to the file watched by the inotify descriptor `fd` since the watch began:
// "written" when bytes went in, "closed" when a writer closed it (a FIFO's reader then sees the
// end of the file).
std::string WriterEvents(int fd) {
  bool written = false, closed = false;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      written = written || (e->mask & IN_MODIFY) != 0;
      closed = closed || (e->mask & IN_CLOSE_WRITE) != 0;
      p += sizeof(inotify_event) + e->len;
    }
  }
  std::string text = written ? "written" : "";
  if (closed) text += text.empty() ? "closed" : " closed";
  return text;
}

// A service whose task "t-1" is complete, its file served with the row's bytes and status.
struct Outputs : ::testing::Test {
  Server s;
  std::string served = kFile;
  int code = 200;
  std::string md5;
  std::vector<std::unique_ptr<Tmpfs>> mounts;  // a row's mounts, gone before its directory
  std::vector<int> fds;                        // a row's descriptors, closed after it
  std::function<void()> during;                // run once at the status query: after the check, before the download

  void SetUp() override {
    s.svr.Get("/api/v5/apk/status", [this](const httplib::Request&, httplib::Response& res) {
      if (during) std::exchange(during, nullptr)();
      Reply(res, Complete("t-1", s.URL(), "/files/out.apk", md5.empty() ? Md5Hex(served) : md5));
    });
    s.svr.Get("/files/out.apk", [this](const httplib::Request&, httplib::Response& res) {
      if (code != 200) {
        res.status = code;
        res.set_content("<html>" + std::to_string(code) + " Not Found</html>", "text/html");
        return;
      }
      res.set_content(served, "application/octet-stream");
    });
    s.Start();
  }

  void Check(const std::vector<Row>& rows) {
    for (auto& row : rows) {
      SCOPED_TRACE(row.name);
      if (row.root && !Root()) {
        std::cout << "[ SKIPPED  ] needs root: " << row.name << "\n";
        continue;
      }
      TempDir d, tmp;  // tmp: TMPDIR of the run, which must stay empty
      chmod(d.path.c_str(), 0755);
      chmod(tmp.path.c_str(), 0777);
      std::string output = row.setup(d.path);
      if (row.during) during = [&row, &d] { row.during(d.path); };
      EXPECT_EQ(Tree(d.path), row.before);
      served = row.served;
      code = row.code;
      md5 = row.md5;
      size_t requests = s.Requests().size();
      std::vector<std::string> args = {"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", output};
      Env env = row.env;
      env.push_back({"TMPDIR", tmp.path});
      RunResult r = row.wrapper.empty() ? RunWithEnv(args, env, d.path, 60) : RunWrapped(row.wrapper, args, env, d.path, 60);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, row.status) << r.err;
      EXPECT_TRUE(Has(Joined(Messages(r.err)), row.line)) << r.err;
      if (row.status == 1 && !row.fault) {
        EXPECT_EQ(s.Requests().size(), requests);  // refused before any request
      }
      EXPECT_EQ(Tree(d.path), row.after);
      EXPECT_TRUE(row.got(d.path, r) == row.bytes);
      EXPECT_TRUE(fs::is_empty(tmp.path));
      for (int fd : fds) close(fd);
      fds.clear();
      mounts.clear();
      OpenUp(d.path);
    }
  }
};

TEST_F(Outputs, ResolvedByTheKernel) {
  // A pipe whose write end the program inherits, named through its own descriptor table.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  const std::string fd_path = "/proc/self/fd/" + std::to_string(p[1]);
  auto from_pipe = [&](const std::string&, const RunResult&) { return Drain(p[0]); };
  // A FIFO with a reader that never blocks.
  auto fifo = [this](const std::string& d) {
    EXPECT_EQ(mkfifo((d + "/out.fifo").c_str(), 0644), 0);
    fds.push_back(open((d + "/out.fifo").c_str(), O_RDONLY | O_NONBLOCK));
    return std::string("out.fifo");
  };
  auto from_fifo = [this](const std::string&, const RunResult&) { return Drain(fds.back()); };
  // build -> fs/X/build on a tmpfs, and build/out.apk -> ../shared/out.apk there: the ".." is
  // the parent of fs/X/build, where the kernel's walk is, not the directory holding "build".
  auto across = [this](bool existing) {
    return [this, existing](const std::string& d) {
      mounts.push_back(std::make_unique<Tmpfs>(d + "/fs", "1m"));
      fs::create_directories(d + "/fs/X/build");
      fs::create_directories(d + "/fs/X/shared");
      if (existing) WriteFile(d + "/fs/X/shared/out.apk", kOld);
      EXPECT_EQ(symlink((d + "/fs/X/build").c_str(), (d + "/build").c_str()), 0);
      EXPECT_EQ(symlink("../shared/out.apk", (d + "/fs/X/build/out.apk").c_str()), 0);
      return std::string("build/out.apk");
    };
  };
  const std::set<std::string> across_tree = {"build", "fs/", "fs/X/", "fs/X/build/", "fs/X/build/out.apk",
                                             "fs/X/shared/"};
  std::set<std::string> across_done = across_tree;
  across_done.insert("fs/X/shared/out.apk");
  const Env named = WithShim({{"KELVANE_SHIM_NO_TMPFILE", "1"}});
  const std::vector<Row> rows = {
      {.name = "/dev/stdout into a pipe",
       .setup = Named("/dev/stdout"),
       .got = [](const std::string&, const RunResult& r) { return r.out; }},
      {.name = "/proc/self/fd/N of a pipe", .setup = Named(fd_path), .got = from_pipe},
      {.name = "FIFO", .setup = fifo, .before = {"out.fifo"}, .after = {"out.fifo"}, .got = from_fifo},
      {.name = "error reply into a FIFO: the page never reaches it",
       .setup = fifo,
       .before = {"out.fifo"},
       .after = {"out.fifo"},
       .status = 20,
       .line = "[ERROR] download failed, response code: 404 Not Found",
       .got = from_fifo,
       .bytes = "",
       .code = 404},
      {.name = "block device node",
       .root = true,
       .setup =
           [](const std::string& d) {
             EXPECT_EQ(mknod((d + "/disk.apk").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
             return std::string("disk.apk");
           },
       .before = {"disk.apk"},
       .after = {"disk.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: disk.apk, it is a block device",
       .got = Nothing,
       .bytes = ""},
      {.name = "socket",
       .setup =
           [this](const std::string& d) {
             int sock = socket(AF_UNIX, SOCK_STREAM, 0);
             fds.push_back(sock);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::string path = d + "/out.sock";
             path.copy(addr.sun_path, sizeof addr.sun_path - 1);
             EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             return std::string("out.sock");
           },
       .before = {"out.sock"},
       .after = {"out.sock"},
       .status = 1,
       .line = "[ERROR] output file can not be used: out.sock, it is a socket",
       .got = Nothing,
       .bytes = ""},
      {.name = "trailing slash on a missing name",
       .setup = Named("newdir/"),
       .status = 1,
       .line = "[ERROR] output file can not be used: newdir/, it ends with a slash but is no directory",
       .got = Nothing,
       .bytes = ""},
      {.name = "\"..\" after a link, across file systems: a new file",
       .root = true,
       .setup = across(false),
       .before = across_tree,
       .after = across_done,
       .got = In("fs/X/shared/out.apk")},
      {.name = "\"..\" after a link, across file systems: a file replaced",
       .root = true,
       .setup = across(true),
       .before = across_done,
       .after = across_done,
       .got = In("fs/X/shared/out.apk")},
      {.name = "a name the file system refuses, answered as exfat-fuse does (ENOENT)",
       .setup = Named("a:b.apk"),
       .status = 1,
       .line = "[ERROR] output file can not be used: a:b.apk, cannot create a:b.apk: no such file or directory",
       .got = Nothing,
       .bytes = "",
       .env = WithShim({{"KELVANE_SHIM_REFUSED_CHARS", ":?*"}})},
      {.name = "a directory name the file system refuses",
       .setup = Named("new/c?d/out.apk"),
       .status = 1,
       .line = "[ERROR] output file can not be used: new/c?d/out.apk, mkdir new/c?d: no such file or directory",
       .got = Nothing,
       .bytes = "",
       .env = WithShim({{"KELVANE_SHIM_REFUSED_CHARS", ":?*"}})},
      {.name = "no unnamed files: a new output through a named temporary file",
       .setup = Named("out.apk"),
       .after = {"out.apk"},
       .got = In("out.apk"),
       .env = named},
      {.name = "no unnamed files: an output replaced",
       .setup = Existing("out.apk", kOld),
       .before = {"out.apk"},
       .after = {"out.apk"},
       .got = In("out.apk"),
       .env = named},
      {.name = "no unnamed files: a wrong digest leaves the output and no named file",
       .setup = Existing("out.apk", kOld),
       .before = {"out.apk"},
       .after = {"out.apk"},
       .status = 20,
       .line = "[ERROR] file md5 mismatch",
       .got = In("out.apk"),
       .bytes = kOld,
       .env = named,
       .md5 = std::string(32, '0')},
  };
  Check(rows);
  close(p[0]);
  close(p[1]);
}

// fs.protected_symlinks set to 1 while alive, then restored.
struct ProtectedSymlinks {
  static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
  std::string old;
  bool on = false;
  ProtectedSymlinks() {
    old = ReadFile(kPath);
    try {
      WriteFile(kPath, "1\n");
      on = ReadFile(kPath) == "1\n";
    } catch (const std::exception&) {
    }
  }
  ~ProtectedSymlinks() {
    try {
      if (!old.empty()) WriteFile(kPath, old);
    } catch (const std::exception&) {
    }
  }
};

// A link that user nobody planted in a sticky, world-writable directory: the kernel does not
// follow it for root, so neither does a root run of the program, whatever it points to.
TEST_F(Outputs, LinksPlantedByAnotherUser) {
  if (!Root()) GTEST_SKIP() << "needs root: links owned by another user, fs.protected_symlinks";
  ProtectedSymlinks guard;
  if (!guard.on) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  auto planted = [](const std::string& link, bool target_exists) {
    return [=](const std::string& d) {
      EXPECT_EQ(mkdir((d + "/secret").c_str(), 0700), 0);
      if (target_exists) WriteFile(d + "/secret/conf", "root's own settings");
      EXPECT_EQ(mkdir((d + "/sticky").c_str(), 0755), 0);
      chmod((d + "/sticky").c_str(), 01777);
      std::string at = d + "/sticky/" + link;
      EXPECT_EQ(symlink((d + (target_exists ? "/secret/conf" : "/secret/made")).c_str(), at.c_str()), 0);
      EXPECT_EQ(lchown(at.c_str(), kNobody, kNobody), 0);
      return "sticky/" + link;
    };
  };
  const std::vector<Row> rows = {
      {.name = "to a root-only file",
       .setup = planted("out.apk", true),
       .before = {"secret/", "secret/conf", "sticky/", "sticky/out.apk"},
       .after = {"secret/", "secret/conf", "sticky/", "sticky/out.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: sticky/out.apk, permission denied",
       .got = In("secret/conf"),
       .bytes = "root's own settings"},
      {.name = "to nothing yet, in a root-only directory",
       .setup = planted("new.apk", false),
       .before = {"secret/", "sticky/", "sticky/new.apk"},
       .after = {"secret/", "sticky/", "sticky/new.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: sticky/new.apk, permission denied",
       .got = Nothing,
       .bytes = ""},
  };
  Check(rows);
}

// Directories the running user cannot write: nothing is made there and the run stops before any
// request, unless the output exists and may be written in place, which is done whole or not at all.
TEST_F(Outputs, DirectoriesThatTakeNoFile) {
  auto read_only = [](const std::string& file, const std::string& bytes, mode_t mode) {
    return [=](const std::string& d) {
      EXPECT_EQ(mkdir((d + "/ro").c_str(), 0755), 0);
      if (!file.empty()) {
        WriteFile(d + "/ro/" + file, bytes);
        chmod((d + "/ro/" + file).c_str(), mode);
      }
      chmod((d + "/ro").c_str(), 0555);
      return "ro/" + (file.empty() ? std::string("out.apk") : file);
    };
  };
  // fs/ro/out.apk on a tmpfs filled to the last byte.
  auto full = [this](const std::string& d) {
    mounts.push_back(std::make_unique<Tmpfs>(d + "/fs", "256k"));
    EXPECT_EQ(mkdir((d + "/fs/ro").c_str(), 0755), 0);
    WriteFile(d + "/fs/ro/out.apk", kOld);
    chmod((d + "/fs/ro/out.apk").c_str(), 0666);
    chmod((d + "/fs/ro").c_str(), 0555);
    Fill(d + "/fs/filler");
    return std::string("fs/ro/out.apk");
  };
  std::vector<Row> rows = {
      {.name = "a new file",
       .setup = read_only("", "", 0),
       .before = {"ro/"},
       .after = {"ro/"},
       .status = 1,
       .line = "[ERROR] output file can not be used: ro/out.apk, cannot create ro/out.apk: permission denied",
       .got = Nothing,
       .bytes = "",
       .wrapper = AsNobody()},
      {.name = "a new directory",
       .setup = [read_only](const std::string& d) { return read_only("", "", 0)(d), std::string("ro/sub/out.apk"); },
       .before = {"ro/"},
       .after = {"ro/"},
       .status = 1,
       .line = "[ERROR] output file can not be used: ro/sub/out.apk, mkdir ro/sub: permission denied",
       .got = Nothing,
       .bytes = "",
       .wrapper = AsNobody()},
      {.name = "an existing file that cannot be written either",
       .setup = read_only("out.apk", kOld, 0444),
       .before = {"ro/", "ro/out.apk"},
       .after = {"ro/", "ro/out.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: ro/out.apk, no file can be made in its directory (permission "
               "denied) and it cannot be written: permission denied",
       .got = In("ro/out.apk"),
       .bytes = kOld,
       .wrapper = AsNobody()},
      {.name = "an existing file in a writable directory that the user may not write: refused as by a shell",
       .setup =
           [](const std::string& d) {
             EXPECT_EQ(mkdir((d + "/rw").c_str(), 0777), 0);
             chmod((d + "/rw").c_str(), 0777);
             WriteFile(d + "/rw/out.apk", kOld);
             chmod((d + "/rw/out.apk").c_str(), 0444);
             return std::string("rw/out.apk");
           },
       .before = {"rw/", "rw/out.apk"},
       .after = {"rw/", "rw/out.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: rw/out.apk, it cannot be written: permission denied",
       .got = In("rw/out.apk"),
       .bytes = kOld,
       .wrapper = AsNobody()},
      {.name = "copy in place on a full file system: refused before a byte changes",
       .root = true,
       .setup = full,
       .before = {"fs/", "fs/filler", "fs/ro/", "fs/ro/out.apk"},
       .after = {"fs/", "fs/filler", "fs/ro/", "fs/ro/out.apk"},
       .status = 20,
       .line = "[ERROR] Write file failedwrite fs/ro/out.apk: no space left on device (the output is left as it was)",
       .got = In("fs/ro/out.apk"),
       .bytes = kOld,
       .wrapper = AsNobody(),
       .served = Pattern(128 * 1024)},
      {.name = "copy in place on a full file system that cannot reserve: refused after comparing the free space",
       .root = true,
       .setup = full,
       .before = {"fs/", "fs/filler", "fs/ro/", "fs/ro/out.apk"},
       .after = {"fs/", "fs/filler", "fs/ro/", "fs/ro/out.apk"},
       .status = 20,
       .line = "[ERROR] Write file failedwrite fs/ro/out.apk: no space left on device (the output is left as it was)",
       .got = In("fs/ro/out.apk"),
       .bytes = kOld,
       .wrapper = AsNobody(),
       .env = WithShim({{"KELVANE_SHIM_FALLOCATE", "unsupported"}}),
       .served = Pattern(128 * 1024)},
      {.name = "copy in place on a file system that cannot reserve, with room: the copy",
       .setup = read_only("out.apk", kOld, 0666),
       .before = {"ro/", "ro/out.apk"},
       .after = {"ro/", "ro/out.apk"},
       .got = In("ro/out.apk"),
       .wrapper = AsNobody(),
       .env = WithShim({{"KELVANE_SHIM_FALLOCATE", "unsupported"}})},
      {.name = "copy in place with SIGSEGV sent during the copy: the copy ends whole first",
       .setup = read_only("out.apk", kOld, 0666),
       .before = {"ro/", "ro/out.apk"},
       .after = {"ro/", "ro/out.apk"},
       .status = 1,
       .line = "[ERROR] error: Segmentation fault",
       .got = In("ro/out.apk"),
       .wrapper = AsNobody(),
       .env = WithShim({{"KELVANE_SHIM_RAISE", "fallocate:" + std::to_string(SIGSEGV)}}),
       .fault = true},
      {.name = "copy in place with SIGBUS sent during the copy: the copy ends whole first",
       .setup = read_only("out.apk", kOld, 0666),
       .before = {"ro/", "ro/out.apk"},
       .after = {"ro/", "ro/out.apk"},
       .status = 1,
       .line = "[ERROR] error: Bus error",
       .got = In("ro/out.apk"),
       .wrapper = AsNobody(),
       .env = WithShim({{"KELVANE_SHIM_RAISE", "fallocate:" + std::to_string(SIGBUS)}}),
       .fault = true},
      {.name = "copy in place with a signal during the copy: the copy ends whole first",
       .setup = read_only("out.apk", kOld, 0666),
       .before = {"ro/", "ro/out.apk"},
       .after = {"ro/", "ro/out.apk"},
       .status = 128 + SIGTERM,
       .line = "[INFO] Download Success, Verifying...",
       .got = In("ro/out.apk"),
       .wrapper = AsNobody(),
       .env = WithShim({{"KELVANE_SHIM_RAISE", "fallocate:" + std::to_string(SIGTERM)}})},
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers report a crash signal themselves, without the fault guard's line.
  std::erase_if(rows, [](const Row& r) { return r.name.find(" sent during the copy") != std::string::npos; });
#endif
  Check(rows);
}

// A pipe, FIFO or device gets the verified file or nothing: a wrong body never reaches it, a
// reader waiting on a FIFO gets the end of the file when the run fails, and with no reader the
// run does not wait for one.
TEST_F(Outputs, DirectOutputsGetVerifiedBytesOnly) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  const std::string fd_path = "/proc/self/fd/" + std::to_string(p[1]);
  auto from_pipe = [&](const std::string&, const RunResult&) { return Drain(p[0]); };
  int watch = -1;  // inotify on the FIFO, made after its reader opened it
  auto fifo = [this, &watch](bool reader) {
    return [this, &watch, reader](const std::string& d) {
      std::string path = d + "/out.fifo";
      EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
      if (reader) fds.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK));
      watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
      fds.push_back(watch);
      return std::string("out.fifo");
    };
  };
  // The reader's bytes, then what writers did.
  auto from_fifo = [this, &watch](bool reader) {
    return [this, &watch, reader](const std::string&, const RunResult&) {
      return (reader ? Drain(fds.front()) : std::string()) + "|" + WriterEvents(watch);
    };
  };
  const std::string wrong = std::string(32, '0');
  const std::vector<Row> rows = {
      {.name = "a pipe, wrong digest: nothing",
       .setup = Named(fd_path),
       .status = 20,
       .line = "[ERROR] file md5 mismatch",
       .got = from_pipe,
       .bytes = "",
       .md5 = wrong},
      {.name = "a FIFO with a reader, the file",
       .setup = fifo(true),
       .before = {"out.fifo"},
       .after = {"out.fifo"},
       .got = from_fifo(true),
       .bytes = kFile + "|written closed"},
      {.name = "a FIFO with a reader, wrong digest: no byte, the end of the file",
       .setup = fifo(true),
       .before = {"out.fifo"},
       .after = {"out.fifo"},
       .status = 20,
       .line = "[ERROR] file md5 mismatch",
       .got = from_fifo(true),
       .bytes = "|closed",
       .md5 = wrong},
      {.name = "a FIFO with a reader, an error reply: no byte, the end of the file",
       .setup = fifo(true),
       .before = {"out.fifo"},
       .after = {"out.fifo"},
       .status = 20,
       .line = "[ERROR] download failed, response code: 404 Not Found",
       .got = from_fifo(true),
       .bytes = "|closed",
       .code = 404},
      {.name = "a FIFO without a reader, wrong digest: the run ends without waiting",
       .setup = fifo(false),
       .before = {"out.fifo"},
       .after = {"out.fifo"},
       .status = 20,
       .line = "[ERROR] file md5 mismatch",
       .got = from_fifo(false),
       .bytes = "|",
       .md5 = wrong},
  };
  Check(rows);
  close(p[0]);
  close(p[1]);
}

// fs.protected_regular and fs.protected_fifos set to 2 while alive, then restored. The tests
// that hold one run as parallel processes: each holds an exclusive lock on the first setting's
// own file for its whole life, so that no other holder restores the old values under it.
struct ProtectedFiles {
  static constexpr const char* kPaths[] = {"/proc/sys/fs/protected_regular", "/proc/sys/fs/protected_fifos"};
  std::string old[2];
  bool on = false;
  int lock = -1;
  ProtectedFiles() {
    lock = open(kPaths[0], O_RDONLY | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return;
    on = true;
    for (int i = 0; i < 2; ++i) {
      try {
        old[i] = ReadFile(kPaths[i]);
        WriteFile(kPaths[i], "2\n");
        on = on && ReadFile(kPaths[i]) == "2\n";
      } catch (const std::exception&) {
        on = false;
      }
    }
  }
  ~ProtectedFiles() {
    for (int i = 0; i < 2; ++i) {
      try {
        if (!old[i].empty()) WriteFile(kPaths[i], old[i]);
      } catch (const std::exception&) {
      }
    }
    if (lock >= 0) close(lock);  // and with it the lock
  }
};

// A file or FIFO that user nobody planted in a sticky, world-writable directory: the kernel
// refuses root's shell redirect into it, and so does a root run of the program, before any request.
TEST_F(Outputs, FilesPlantedByAnotherUser) {
  if (!Root()) GTEST_SKIP() << "needs root: files owned by another user, fs.protected_regular";
  ProtectedFiles guard;
  if (!guard.on) GTEST_SKIP() << "fs.protected_regular cannot be set here";
  auto planted = [](bool fifo) {
    return [=](const std::string& d) {
      EXPECT_EQ(mkdir((d + "/sticky").c_str(), 0755), 0);
      chmod((d + "/sticky").c_str(), 01777);
      std::string at = d + "/sticky/out.apk";
      if (fifo) {
        EXPECT_EQ(mkfifo(at.c_str(), 0666), 0);
      } else {
        WriteFile(at, kOld);
      }
      chmod(at.c_str(), 0666);
      EXPECT_EQ(lchown(at.c_str(), kNobody, kNobody), 0);
      return std::string("sticky/out.apk");
    };
  };
  auto owner_mode_bytes = [](const std::string& d, const RunResult&) {
    struct stat st {};
    stat((d + "/sticky/out.apk").c_str(), &st);
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + " " +
           (S_ISREG(st.st_mode) ? ReadFile(d + "/sticky/out.apk") : std::string("fifo"));
  };
  const std::vector<Row> rows = {
      {.name = "a regular file",
       .setup = planted(false),
       .before = {"sticky/", "sticky/out.apk"},
       .after = {"sticky/", "sticky/out.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: sticky/out.apk, permission denied (another user's file in a "
               "sticky directory)",
       .got = owner_mode_bytes,
       .bytes = std::to_string(kNobody) + " " + std::to_string(0666) + " " + kOld},
      {.name = "a FIFO",
       .setup = planted(true),
       .before = {"sticky/", "sticky/out.apk"},
       .after = {"sticky/", "sticky/out.apk"},
       .status = 1,
       .line = "[ERROR] output file can not be used: sticky/out.apk, permission denied (another user's FIFO in a "
               "sticky directory)",
       .got = owner_mode_bytes,
       .bytes = std::to_string(kNobody) + " " + std::to_string(0666) + " fifo"},
  };
  Check(rows);
}

// Owner, mode and extended attributes come only from the file the check found, while that file
// still holds the name. A file that user nobody puts at the name after the check (while the task
// is polled) is refused where fs.protected_regular would refuse it, else replaced by a new file
// of the running user with the default mode.
TEST_F(Outputs, PlacingTrustsOnlyTheCheckedFile) {
  if (!Root()) GTEST_SKIP() << "needs root: files owned by another user, fs.protected_regular";
  ProtectedFiles guard;
  if (!guard.on) GTEST_SKIP() << "fs.protected_regular cannot be set here";
  mode_t mask = umask(022);
  umask(mask);
  const std::string fresh = std::to_string(0) + " " + std::to_string(0644 & ~mask);
  // A file of nobody's with `mode` at `name`; `replace`: made beside and renamed over it.
  auto nobodys = [](const std::string& path, mode_t mode, bool replace) {
    std::string made = replace ? path + ".new" : path;
    WriteFile(made, kOld);
    chmod(made.c_str(), mode);
    EXPECT_EQ(chown(made.c_str(), kNobody, kNobody), 0);
    if (replace) {
      EXPECT_EQ(rename(made.c_str(), path.c_str()), 0);
    }
  };
  auto dir = [](mode_t mode) {
    return [mode](const std::string& d) {
      EXPECT_EQ(mkdir((d + "/out").c_str(), 0755), 0);
      chmod((d + "/out").c_str(), mode);
      return std::string("out/out.apk");
    };
  };
  auto owner_mode = [](const std::string& d, const RunResult&) {
    struct stat st {};
    stat((d + "/out/out.apk").c_str(), &st);
    char attr[64] = {};
    ssize_t n = getxattr((d + "/out/out.apk").c_str(), "user.kept", attr, sizeof attr - 1);
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + " " +
           ReadFile(d + "/out/out.apk") + (n > 0 ? std::string(" ") + attr : "");
  };
  bool xattrs = false;  // whether the test's directory takes user attributes
  {
    TempDir probe;
    xattrs = setxattr(probe.path.c_str(), "user.kept", "x", 1, 0) == 0;
  }
  const std::vector<Row> rows = {
      {.name = "checked and still there: its owner, mode and attributes",
       .setup =
           [&](const std::string& d) {
             std::string out = dir(0755)(d);
             nobodys(d + "/" + out, 0640, false);
             if (xattrs) setxattr((d + "/" + out).c_str(), "user.kept", "yes", 3, 0);
             return out;
           },
       .before = {"out/", "out/out.apk"},
       .after = {"out/", "out/out.apk"},
       .got = owner_mode,
       .bytes = std::to_string(kNobody) + " " + std::to_string(0640) + " " + kFile + (xattrs ? " yes" : "")},
      {.name = "another file put over the checked one: a new file of the running user",
       .setup =
           [&](const std::string& d) {
             std::string out = dir(0755)(d);
             nobodys(d + "/" + out, 0640, false);
             return out;
           },
       .before = {"out/", "out/out.apk"},
       .after = {"out/", "out/out.apk"},
       .got = owner_mode,
       .bytes = fresh + " " + kFile,
       .during = [&](const std::string& d) { nobodys(d + "/out/out.apk", 0666, true); }},
      {.name = "a file that appeared after the check: a new file of the running user",
       .setup = dir(0755),
       .before = {"out/"},
       .after = {"out/", "out/out.apk"},
       .got = owner_mode,
       .bytes = fresh + " " + kFile,
       .during = [&](const std::string& d) { nobodys(d + "/out/out.apk", 0666, false); }},
      {.name = "a file that appeared after the check in a sticky directory: refused, left as it is",
       .setup = dir(01777),
       .before = {"out/"},
       .after = {"out/", "out/out.apk"},
       .status = 20,
       .line = "[ERROR] the file of task t-1 was not saved; -g t-1 fetches it again",
       .got = owner_mode,
       .bytes = std::to_string(kNobody) + " " + std::to_string(0666) + " " + kOld,
       .during = [&](const std::string& d) { nobodys(d + "/out/out.apk", 0666, false); }},
  };
  Check(rows);
}

// Several runs writing one absent output at once, all checked before any of them places its
// file (the status query waits until every run made one): each ends with 0 and the file, and
// nothing else is left in the directory, as with shell redirects.
TEST_F(Outputs, RunsWritingOneOutputAtOnce) {
  constexpr int kRuns = 4;
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  Server many;  // the fixture's server answers at once; this one's status query waits for all runs
  many.svr.Get("/api/v5/apk/status", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    all_in.notify_all();
    // Bounded only so that a run that never comes cannot hold the test.
    all_in.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kRuns; });
    Reply(res, Complete("t-1", many.URL(), "/files/out.apk", Md5Hex(kFile)));
  });
  many.svr.Get("/files/out.apk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFile, "application/octet-stream");
  });
  many.Start();
  TempDir d;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      results[i] = RunWithEnv({"-url", many.URL(), "-akey", "AK", "-g", "t-1", "-o", "out.apk"}, {},
                              d.path, 60);
    });
  }
  for (auto& t : runs) t.join();
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[INFO] Done, file saved at ")) << r.err;
  }
  EXPECT_EQ(arrived, kRuns);
  EXPECT_EQ(Tree(d.path), std::set<std::string>{"out.apk"});
  EXPECT_EQ(ReadFile(d / "out.apk"), kFile);
}

// The temporary file takes whole 1 MiB pieces around the page cache and the last, shorter piece
// through it; a file system that refuses the flag, or a device that refuses a write made so half
// way, gets the rest through the cache. The file is whole in every case. A log of the writes to
// regular files shows which way each piece went.
TEST_F(Outputs, LargePiecesBypassThePageCacheWhereAllowed) {
  const size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    size_t size;
    Env env;
    std::vector<std::string> writes;  // expected log; empty: not checked (it depends on the kernel)
    bool on_tmpfs = false;
    bool in_place = false;  // the output's directory takes no file: verified in TMPDIR, then copied
  };
  const std::vector<std::string> three_and_tail = {"direct 1048576", "direct 1048576", "direct 1048576", "cached 5"};
  const std::vector<Case> cases = {
      {"three pieces and a tail", 3 * kMiB + 5, {}, three_and_tail},
      {"whole pieces only", 2 * kMiB, {}, {"direct 1048576", "direct 1048576"}},
      {"less than a block", 4095, {}, {"cached 4095"}},
      {"a named temporary file", 3 * kMiB + 5, {{"KELVANE_SHIM_NO_TMPFILE", "1"}}, three_and_tail},
      {"a file system without direct writes", 3 * kMiB + 5, {{"KELVANE_SHIM_DIRECT", "refused"}},
       {"cached 1048576", "cached 1048576", "cached 1048576", "cached 5"}},
      {"a device that refuses the second direct write", 3 * kMiB + 5, {{"KELVANE_SHIM_DIRECT", "fail-after:1"}},
       {"direct 1048576", "cached 1048576", "cached 1048576", "cached 5"}},
      {"on a tmpfs", 3 * kMiB + 5, {}, {}, true},
      {"copied in place, whole pieces read back from the temporary file", 2 * kMiB, {},
       {"direct 1048576", "direct 1048576"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.on_tmpfs && !Root()) {
      std::cout << "[ SKIPPED  ] needs root: " << c.name << "\n";
      continue;
    }
    TempDir logs;
    chmod(logs.path.c_str(), 0777);  // written by the run, which may be nobody's
    const std::string log = logs / "writes";
    Env env = c.env;
    env.push_back({"KELVANE_SHIM_WRITES", log});
    const std::string served = Pattern(c.size);
    Row row = {.name = c.name,
               .setup = Named("out.apk"),
               .after = {"out.apk"},
               .got = In("out.apk"),
               .bytes = served,
               .env = WithShim(env),
               .served = served};
    if (c.on_tmpfs) {
      row.setup = [this](const std::string& d) {
        mounts.push_back(std::make_unique<Tmpfs>(d + "/fs", "8m"));
        return std::string("fs/out.apk");
      };
      row.before = {"fs/"};
      row.after = {"fs/", "fs/out.apk"};
      row.got = In("fs/out.apk");
    }
    if (c.in_place) {
      row.setup = [](const std::string& d) {
        EXPECT_EQ(mkdir((d + "/ro").c_str(), 0755), 0);
        WriteFile(d + "/ro/out.apk", kOld);
        chmod((d + "/ro/out.apk").c_str(), 0666);
        chmod((d + "/ro").c_str(), 0555);
        return std::string("ro/out.apk");
      };
      row.before = row.after = {"ro/", "ro/out.apk"};
      row.got = In("ro/out.apk");
      row.wrapper = AsNobody();
    }
    Check({row});
    if (c.writes.empty()) continue;
    std::vector<std::string> got;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) got.push_back(line);
    EXPECT_EQ(got, c.writes);
  }
}

}  // namespace
}  // namespace e2e
