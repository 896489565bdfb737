// Tests of the built program's data directory: one service per directory, private files, a failed
// start, the start line's counts, accounts read again on SIGHUP and storage faults named.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "jsonparse.h"
#include "programtest.h"
#include "rules/accounts.h"
#include "rules/md5.h"
#include "testca.h"
#include "testutil.h"
#include "textmatch.h"

namespace ls {
namespace {

using namespace programtest;

TEST(Program, OneServicePerDataDirectoryAndItsFilesPrivate) {
  TempDir dir;
  const std::string data = dir / "data";
  // Whatever the umask it is started with, nobody else may read what it keeps.
  const mode_t old = umask(0);
  Program first({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "first.log", dir.path);
  umask(old);
  httplib::Client cli(first.FirstLine());
  const std::string content = "private";
  auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                     "multipart/form-data; boundary=" + kBoundary);
  ASSERT_TRUE(up);
  auto key = cli.Post("/api/v5/apk/genkey?Q=a", httplib::MultipartFormDataItems{
                                                    {"type", "wbaes", "", ""}, {"lib", "", "", ""},
                                                    {"akey", kAkey, "", ""}, {"timestamp", "1700000000", "", ""},
                                                    {"sign", KeySign(kAkey, kSkey), "", ""},
                                                    {"shellVersion", "", "", ""}});
  ASSERT_TRUE(key);
  ASSERT_TRUE(testjson::Parse(key->body)["success"].get<bool>()) << key->body;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    struct stat st{};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
    files += e.is_regular_file();
  }
  EXPECT_GE(files, 5);  // lock, task record and result, key record and archive
  struct stat st{};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second service on the same directory, even one that would expire everything at once, ends
  // at once and leaves the first one's files alone.
  Program second({"--account", kAkey + ":" + kSkey, "--data-dir", data, "--max-age", "1"}, dir / "second.log",
                 dir.path);
  int status = 0;
  waitpid(second.pid, &status, 0);
  second.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(dir / "second.log"), "kelvane-localservice: data directory " + data + " is in use by process " +
                                              std::to_string(first.pid) + " (another kelvane-localservice)\n");
  // The lock is held on the directory itself: with the lock file gone, a third still cannot start.
  fs::remove(data + "/lock");
  Program third({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "third.log", dir.path);
  waitpid(third.pid, &status, 0);
  third.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(dir / "third.log").find("is in use by process"), std::string::npos) << ReadFile(dir / "third.log");
  const std::string id = testjson::Parse(up->body)["data"]["taskId"];
  auto st2 = cli.Get("/api/v5/apk/status?task_id=" + id + "&akey=" + kAkey);
  ASSERT_TRUE(st2);
  auto got = cli.Get(testjson::Parse(st2->body)["data"]["url"].get<std::string>());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

TEST(Program, AFailedStartLeavesNoDirectoryItMade) {
  TempDir dir;
  Program prog({"--data-dir", dir / "new/data", "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
               dir / "err.log", dir.path);
  int status = 0;
  waitpid(prog.pid, &status, 0);
  prog.pid = -1;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_FALSE(fs::exists(dir / "new/data"));
  EXPECT_TRUE(fs::exists(dir / "new"));  // its parent was made as a path to it; only the directory itself is the service's
}

TEST(Program, StartLineCountsWhatWasKeptMovedAndRemoved) {
  TempDir dir;
  const std::string data = dir / "data";
  const std::string bad = data + "/tasks/" + std::string(24, 'a');
  fs::create_directories(bad + "/result");
  testing::WriteFile(bad + "/result/app.apk", "result");
  testing::WriteFile(bad + "/record.json", "");
  const std::string partial = data + "/tasks/" + std::string(24, 'b');
  fs::create_directories(partial + "/upload");
  testing::WriteFile(partial + "/upload/input", "half");
  testing::WriteFile(data + "/tasks/README", "mine");
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "err.log", dir.path);
  ASSERT_FALSE(prog.FirstLine().empty());
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  const std::string log = ReadFile(dir / "err.log");
  EXPECT_NE(log.find("kelvane-localservice: warning: moved tasks/" + std::string(24, 'a') + " to quarantine/tasks/" +
                     std::string(24, 'a') + ": record.json is empty\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kelvane-localservice: left alone tasks/README: not made by the service\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("0 task(s) and 0 key package(s) kept, 1 moved to quarantine, 1 partial removed;"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(data + "/tasks/README"), "mine");
  EXPECT_FALSE(fs::exists(partial));
}

TEST(Program, SighupRereadsTheAccountsFile) {
  TempDir dir;
  testing::WriteFile(dir / "accounts", kAkey + " " + kSkey + "\n");
  Program prog({"--accounts", dir / "accounts"}, dir / "err.log", dir.path);
  httplib::Client cli(prog.FirstLine());
  auto lookup = [&](const std::string& akey, const std::string& skey) {
    const std::string md5 = Md5Hex("x");
    nlohmann::json j = {{"akey", akey}, {"lib", ""}, {"md5", md5}, {"shellType", "standard"}, {"shellVersion", ""},
                        {"sign", FileSign(akey, md5, skey)}, {"timestamp", "1700000000"}};
    auto res = cli.Post("/api/v5/apk/cached", j.dump(), "application/json");
    return res ? testjson::Parse(res->body)["success"].get<bool>() : false;
  };
  EXPECT_TRUE(lookup(kAkey, kSkey));
  EXPECT_FALSE(lookup("bob", "bobs-secret"));
  testing::WriteFile(dir / "accounts", "bob:bobs-secret\n");
  kill(prog.pid, SIGHUP);
  std::string log;
  for (int i = 0; i < 250 && log.find("accounts reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir / "err.log");
  }
  EXPECT_NE(log.find("kelvane-localservice: accounts reloaded, 1 account(s)\n"), std::string::npos) << log;
  EXPECT_TRUE(lookup("bob", "bobs-secret"));
  EXPECT_FALSE(lookup(kAkey, kSkey));
  // An unreadable file keeps the accounts in force.
  fs::remove(dir / "accounts");
  fs::create_directory(dir / "accounts");
  kill(prog.pid, SIGHUP);
  for (int i = 0; i < 250 && log.find("accounts not reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir / "err.log");
  }
  EXPECT_NE(log.find("warning: accounts not reloaded: accounts file " + dir / "accounts" + " is a directory"),
            std::string::npos)
      << log;
  EXPECT_TRUE(lookup("bob", "bobs-secret"));
  // A file that holds no account keeps the accounts in force too.
  fs::remove(dir / "accounts");
  testing::WriteFile(dir / "accounts", "# nobody\n");
  kill(prog.pid, SIGHUP);
  for (int i = 0; i < 250 && log.find("hold no account") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir / "err.log");
  }
  EXPECT_NE(log.find("warning: accounts not reloaded: the files hold no account; the old ones stay"), std::string::npos)
      << log;
  EXPECT_TRUE(lookup("bob", "bobs-secret"));
  // The file was readable by everyone (written with the test's umask): said at start and at each reload.
  EXPECT_NE(log.find("kelvane-localservice: warning: accounts file " + dir / "accounts" +
                     " is readable by everyone: chmod 600 it\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  EXPECT_EQ(ReadFile(dir / "err.log").find("bobs-secret"), std::string::npos);
}

// Storage failures on a real small file system (root only): the client gets the protocol's reply,
// the log the path and the cause, and the health check says so.
TEST(Program, StorageFaultsAreNamed) {
  TempDir dir;
  const std::string data = dir / "small";
  fs::create_directory(data);
  if (geteuid() != 0 || system(("mount -t tmpfs -o size=1m tmpfs " + data + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)!system(("umount -l " + path).c_str()); }
  } unmount{data};
  {
    Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "full.log", dir.path);
    httplib::Client cli(prog.FirstLine());
    const std::string content(2 << 20, 'z');
    auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                       "multipart/form-data; boundary=" + kBoundary);
    ASSERT_TRUE(up);
    EXPECT_EQ(testjson::Parse(up->body)["message"], "upload file failed") << up->body;
    auto health = cli.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << health->body;  // the failed upload left nothing behind
    // Full, then read-only: the health check names the cause (it looks at most once a second).
    { std::ofstream(data + "/filler") << std::string(2 << 20, 'f'); }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    health = cli.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_NE(health->body.find("ENOSPC"), std::string::npos) << health->body;
    fs::remove(data + "/filler");
    ASSERT_EQ(system(("mount -o remount,ro " + data).c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    health = cli.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_NE(health->body.find("EROFS"), std::string::npos) << health->body;
    EXPECT_EQ(prog.StopWith(SIGTERM), 0);
    const std::string log = ReadFile(dir / "full.log");
    EXPECT_TRUE(textmatch::Contains(log, "kelvane-localservice: error: storage: cannot write " + data +
                                             "/tasks/[0-9a-f]{24}/upload/input: ENOSPC \\(No space left on "
                                             "device\\)\n"))
        << log;
  }
  ASSERT_EQ(system(("mount -o remount,ro " + data).c_str()), 0);
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "ro.log", dir.path);
  int status = 0;
  waitpid(prog.pid, &status, 0);
  prog.pid = -1;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_NE(ReadFile(dir / "ro.log").find("EROFS (Read-only file system)"), std::string::npos)
      << ReadFile(dir / "ro.log");
}

}  // namespace
}  // namespace ls
