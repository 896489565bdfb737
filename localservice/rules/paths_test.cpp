// Tests of task IDs, safe file names and download paths: the shapes accepted, and traversal and
// odd shapes rejected.
#include "rules/paths.h"

#include <gtest/gtest.h>

#include <set>

namespace ls {
namespace {

const std::string kId = "0123456789abcdef01234567";

TEST(TaskIds, FreshIdsHaveTheirOwnForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewTaskId();
    EXPECT_TRUE(IsTaskId(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  for (const char* bad : {"", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789ABCDEF01234567",
                          "0123456789abcdef0123456g", "../3456789abcdef01234567"}) {
    EXPECT_FALSE(IsTaskId(bad)) << bad;
  }
  std::string key = NewKeyText();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FileNames, MadeSafe) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"app.apk", "app.apk"},
      {"/abs/dir/app-release_1.2.apk", "app-release_1.2.apk"},
      {"..\\..\\windows\\evil.apk", "evil.apk"},
      {"my app (1).apk", "my_app__1_.apk"},
      {"%2e%2e", "_2e_2e"},
      {"caf\xc3\xa9.jar", "caf__.jar"},
      {"..", "file"},
      {".", "file"},
      {"dir/", "file"},
      {"", "file"},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
    EXPECT_TRUE(IsSafeFileName(SafeFileName(c.in))) << c.in;
  }
  EXPECT_EQ(SafeFileName(std::string(300, 'a') + ".apk").size(), 200u);
  EXPECT_EQ(SafeFileName(std::string(300, 'a') + ".apk").substr(196), ".apk");
}

TEST(DownloadPaths, AcceptedShapes) {
  struct Case {
    std::string path, prefix;
    FileKind kind;
    std::string name;
  };
  const Case cases[] = {
      {"/files/" + kId + "/app.apk", "", FileKind::Result, "app.apk"},
      {"/mirror/" + kId + "/app.apk", "", FileKind::Mirror, "app.apk"},
      {"/keys/" + kId + "/key.zip", "", FileKind::Key, "key.zip"},
      {"/_//host.example/files/" + kId + "/a.apk", "/_//host.example", FileKind::Result, "a.apk"},
      {"/files/" + kId + "/a.apk", "/_//host.example", FileKind::Result, "a.apk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileRef ref;
    ASSERT_TRUE(ParseFilePath(c.path, c.prefix, &ref));
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_EQ(ref.id, kId);
    EXPECT_EQ(ref.name, c.name);
  }
}

TEST(DownloadPaths, TraversalAndOddShapesRejected) {
  const std::string rejected[] = {
      "",
      "/",
      "/files",
      "/files/" + kId,
      "/files/" + kId + "/",
      "/files/" + kId + "/..",
      "/files/" + kId + "/.",
      "/files/../" + kId + "/app.apk",
      "/files/" + kId + "/../../etc/passwd",
      "/files/" + kId + "/sub/app.apk",
      "/files/" + kId + "/%2e%2e",
      "/files/" + kId + "/%2E%2E%2Fpasswd",
      "/files/" + kId + "/..%2fpasswd",
      "/files/" + kId + "/a\\..\\b",
      "/files/" + kId + std::string("/a\0b", 4),
      "/files//" + kId + "/app.apk",
      "//files/" + kId + "/app.apk",
      "/etc/passwd",
      "files/" + kId + "/app.apk",
      "/files/" + kId.substr(1) + "/app.apk",
      "/files/" + kId + "0/app.apk",
      "/files/0123456789ABCDEF01234567/app.apk",
      "/files/..%2f..%2f..%2f/app.apk",
      "/Files/" + kId + "/app.apk",
      "/other/" + kId + "/app.apk",
      "/keys/" + kId + "/other.zip",
      "/files/" + kId + "/app.apk?x=1",
      "/_//host.example/files/" + kId + "/a.apk",  // prefix not configured
  };
  for (const std::string& path : rejected) {
    FileRef ref;
    EXPECT_FALSE(ParseFilePath(path, "", &ref)) << path;
  }
  FileRef ref;
  EXPECT_FALSE(ParseFilePath("/_//host.example/../files/" + kId + "/a.apk", "/_//host.example", &ref));
  EXPECT_FALSE(ParseFilePath("/_//other.example/files/" + kId + "/a.apk", "/_//host.example", &ref));
}

}  // namespace
}  // namespace ls
