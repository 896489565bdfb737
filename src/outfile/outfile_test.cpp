#include "outfile/outfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

struct OutfileDir : ::testing::Test {
  std::string d;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "outfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    d = tmpl;
  }
  void TearDown() override { fs::remove_all(d); }
  std::string P(const std::string& name) const { return d + "/" + name; }
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(OutfileDir, LinksOfTheLastElementAreFollowed) {
  fs::create_directory(P("sub"));
  ASSERT_EQ(symlink("target", P("sub/rel").c_str()), 0);     // relative to the link's directory
  ASSERT_EQ(symlink("sub/rel", P("chain").c_str()), 0);      // a link to a link
  ASSERT_EQ(symlink(P("abs-target").c_str(), P("abs").c_str()), 0);
  ASSERT_EQ(symlink("loop", P("loop").c_str()), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {P("plain"), P("plain")},
      {P("sub/rel"), P("sub/target")},
      {P("chain"), P("sub/target")},
      {P("abs"), P("abs-target")},
      {P("loop"), P("loop")},  // gives up; the write then fails on its own
  };
  for (auto& c : cases) EXPECT_EQ(outfile::FollowLinks(c.path), c.want) << c.path;
}

TEST_F(OutfileDir, OutputsThatCannotBeWrittenAreFoundBeforehand) {
  fs::create_directory(P("dir"));
  std::ofstream(P("file")) << "x";
  ASSERT_EQ(symlink("dir", P("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing/new.apk", P("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
    std::string why;
  } cases[] = {
      {P("new.apk"), true, ""},
      {P("file"), true, ""},
      {P("missing/parents/new.apk"), true, ""},
      {P("dangling"), true, ""},
      {"/dev/null", true, ""},
      {P("dir"), false, "it is a directory"},
      {P("link-to-dir"), false, "it is a directory"},
      {P("file/new.apk"), false, "a parent of it is not a directory"},
      {P(std::string(256, 'n')), false, "file name too long"},
  };
  for (auto& c : cases) {
    std::string why;
    EXPECT_EQ(outfile::CheckOutput(c.path, &why), c.ok) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST_F(OutfileDir, WrongDigestLeavesTheOutputAndNoOtherFile) {
  std::ofstream(P("out.apk")) << "previous";
  {
    outfile::File f;
    std::string err;
    ASSERT_TRUE(outfile::Open(P("out.apk"), &f, &err)) << err;
    ASSERT_TRUE(outfile::Write(&f, "new bytes", &err)) << err;
    EXPECT_FALSE(outfile::Commit(&f, std::string(32, '0'), &err));
    EXPECT_EQ(err, "file md5 mismatch");
  }
  std::ifstream in(P("out.apk"));
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "previous");
  EXPECT_EQ(Listing(), std::set<std::string>{"out.apk"});
}

}  // namespace
