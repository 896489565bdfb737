// The data directory's ownership: private, locked against a second service, causes named.
#include "store/datadir.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "testutil.h"

namespace ls {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataDir, TakenPrivateLockedAndReleased) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string path;
    bool exists_before;
  };
  fs::create_directory(tmp / "open");
  chmod((tmp / "open").c_str(), 0755);
  const Case cases[] = {
      {"made with its parents", tmp / "a/b/data", false},
      {"one readable by everyone", tmp / "open", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataDir dir;
    std::string err;
    ASSERT_TRUE(TakeDataDir(c.path, &dir, &err)) << err;
    EXPECT_EQ(dir.made, !c.exists_before);
    EXPECT_EQ(ModeOf(c.path), 0700u);
    EXPECT_TRUE(fs::is_directory(c.path + "/tasks") && fs::is_directory(c.path + "/keys"));
    EXPECT_EQ(ReadFile(c.path + "/lock"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(ModeOf(c.path + "/lock"), 0600u);

    // A second taker (another open file, as another process would have) is refused and names the holder.
    DataDir second;
    EXPECT_FALSE(TakeDataDir(c.path, &second, &err));
    EXPECT_EQ(err, "data directory " + c.path + " is in use by process " + std::to_string(getpid()) +
                       " (another kelvane-localservice)");
    EXPECT_TRUE(fs::exists(c.path + "/lock"));  // the refused one takes nothing away

    ReleaseDataDir(dir);
    EXPECT_TRUE(fs::is_directory(c.path));  // a given directory stays
    ASSERT_TRUE(TakeDataDir(c.path, &second, &err)) << err;
    ReleaseDataDir(second);
  }
}

TEST(DataDir, ATemporaryOneGoesAtRelease) {
  DataDir dir;
  std::string err;
  ASSERT_TRUE(TakeDataDir("", &dir, &err)) << err;
  EXPECT_TRUE(dir.temporary);
  const std::string path = dir.path;
  EXPECT_EQ(ModeOf(path), 0700u);
  ReleaseDataDir(dir);
  EXPECT_FALSE(fs::exists(path));
}

TEST(DataDir, CausesAreNamed) {
  TempDir tmp;
  testing::WriteFile(tmp / "file", "x");
  DataDir dir;
  std::string err;
  EXPECT_FALSE(TakeDataDir(tmp / "file", &dir, &err));
  EXPECT_EQ(err, tmp / "file" + " is not a directory");
  EXPECT_FALSE(TakeDataDir(tmp / "file/sub", &dir, &err));
  EXPECT_NE(err.find("cannot make " + tmp / "file/sub" + ": ENOTDIR (Not a directory)"), std::string::npos) << err;

  // A read-only file system, as a real mount (root only).
  fs::create_directory(tmp / "ro");
  if (mount("tmpfs", (tmp / "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(errno);
  }
  const bool taken = TakeDataDir(tmp / "ro", &dir, &err);
  umount((tmp / "ro").c_str());
  EXPECT_FALSE(taken);
  EXPECT_NE(err.find("EROFS (Read-only file system)"), std::string::npos) << err;
}

}  // namespace
}  // namespace ls
