// Tests of the output file: outputs that cannot be written found beforehand, the file landing
// where the kernel resolves the path, a wrong digest leaving everything as it was, long paths.
#include "outfile/outfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// The hex text that Commit compares with its own digest.
std::string Md5(const std::string& bytes) {
  std::string hex, err;
  utils::Md5WithBytes(bytes, &hex, &err);
  return hex;
}

// Gives each test an empty directory of its own, so that the whole tree can be compared before and
// after a call: a stray temporary file shows up as an extra name.
struct OutfileDir : ::testing::Test {
  std::string d;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "outfile-XXXXXX").string();
    // mkdtemp puts the real name over the X's in the buffer, so `d` can only be taken from it
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    d = tmpl;
  }
  void TearDown() override { fs::remove_all(d); }
  std::string P(const std::string& name) const { return d + "/" + name; }
  // Every entry below the directory, links not followed.
  std::set<std::string> Tree() const {
    std::set<std::string> names;
    List(d, "", &names);
    return names;
  }
  // Names are built up relative to the fixture's directory, as in "real/build/out.apk", so that
  // expected sets need no absolute paths.
  static void List(const std::string& dir, const std::string& prefix, std::set<std::string>* names) {
    for (auto& e : fs::directory_iterator(dir)) {
      std::string name = prefix + e.path().filename().string();
      names->insert(name);
      // The entry's own status, not its target's: otherwise a linked directory would have its
      // contents listed a second time under the link's name.
      if (fs::is_directory(e.symlink_status())) List(e.path().string(), name + "/", names);
    }
  }
  // Follows links, and gives an empty string for a file that cannot be opened.
  std::string Read(const std::string& name) const {
    std::ifstream in(P(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Opens, writes and commits `bytes` to `output`.
  bool Store(const std::string& output, const std::string& bytes, std::string* err) {
    // `f` is destroyed on return, so its clean-up is done before the caller looks at the tree.
    outfile::File f;
    return outfile::Open(output, &f, err) && outfile::Write(&f, bytes, err) && outfile::Commit(&f, Md5(bytes), err);
  }
};

TEST_F(OutfileDir, OutputsThatCannotBeWrittenAreFoundBeforehandAndNothingIsMade) {
  fs::create_directory(P("dir"));
  std::ofstream(P("file")) << "x";
  ASSERT_EQ(symlink("dir", P("link-to-dir").c_str()), 0);
  // The link's target is missing but the directory for it exists, so a file could be made there;
  // the next link lacks the directory too.
  ASSERT_EQ(symlink("dir/made.apk", P("dangling").c_str()), 0);
  ASSERT_EQ(symlink("missing/new.apk", P("dangling-far").c_str()), 0);
  ASSERT_EQ(symlink("loop", P("loop").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = P("sock");
  // The copy below adds no terminator; the strict bound leaves at least one byte of the zeroed
  // array to end the path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Taken once every entry exists, the socket's included, which bind makes.
  const std::set<std::string> before = Tree();
  // `why` is the exact text expected, empty for a path that can be written. The name of 256
  // letters is one byte over Linux's usual limit of 255.
  struct Case {
    std::string path;
    bool ok;
    std::string why;
  } cases[] = {
      {P("new.apk"), true, ""},
      {P("file"), true, ""},
      {P("missing/parents/new.apk"), true, ""},
      {P("dangling"), true, ""},
      {P("fifo"), true, ""},  // not opened: no reader is waited for
      {"/dev/null", true, ""},
      {P("dangling-far"), false, "it is a link into a directory that does not exist"},
      {P("dir"), false, "it is a directory"},
      {P("dir/"), false, "it is a directory"},
      {P("link-to-dir"), false, "it is a directory"},
      {P("missing/.."), false, "it is a directory"},
      {P("file/"), false, "it ends with a slash but is no directory"},
      {P("newdir/"), false, "it ends with a slash but is no directory"},
      {P("file/new.apk"), false, "a parent of it is not a directory"},
      {P("file/deeper/new.apk"), false, "a parent of it is not a directory"},
      {P("sock"), false, "it is a socket"},
      {P("loop"), false, "too many levels of symbolic links"},
      {P(std::string(256, 'n')), false, "file name too long"},
  };
  for (auto& c : cases) {
    std::string why;
    EXPECT_EQ(outfile::CheckOutput(c.path, &why), c.ok) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
    // Compared after each path, so that a leftover is blamed on the path that made it and cannot
    // change a later answer: a "missing" directory left behind would give "dangling-far" somewhere
    // to land.
    EXPECT_EQ(Tree(), before) << c.path;
  }
  close(sock);
}

TEST_F(OutfileDir, TheFileLandsWhereTheKernelResolvesThePath) {
  // build -> real/build, and build/out.apk -> ../shared/out.apk: the ".." is the real parent of
  // real/build, as the kernel walks it, not the directory holding the "build" link.
  fs::create_directories(P("real/build"));
  // Only the directory is made; out.apk is left out, so the link to it dangles until Store creates
  // its target.
  fs::create_directories(P("real/shared"));
  ASSERT_EQ(symlink(P("real/build").c_str(), P("build").c_str()), 0);
  ASSERT_EQ(symlink("../shared/out.apk", P("real/build/out.apk").c_str()), 0);
  std::ofstream(P("old.apk")) << "old";
  ASSERT_EQ(symlink("old.apk", P("to-old").c_str()), 0);
  // `added` holds the names that Store must bring into the tree, missing parents included; it is
  // empty where an existing file gets new bytes under its old name.
  struct Case {
    std::string output, lands;
    std::set<std::string> added;
  } cases[] = {
      {P("build/out.apk"), "real/shared/out.apk", {"real/shared/out.apk"}},
      {P("to-old"), "old.apk", {}},
      {P("new/deeper/n.apk"), "new/deeper/n.apk", {"new", "new/deeper", "new/deeper/n.apk"}},
  };
  for (auto& c : cases) {
    // Read afresh for each case, since the files of earlier cases stay.
    std::set<std::string> want = Tree();
    want.insert(c.added.begin(), c.added.end());
    std::string err, bytes = "verified bytes for " + c.lands;
    EXPECT_TRUE(Store(c.output, bytes, &err)) << c.output << ": " << err;
    EXPECT_EQ(Read(c.lands), bytes) << c.output;
    EXPECT_EQ(Tree(), want) << c.output;
  }
  // The set of names would be the same had a regular file replaced the link, so the link itself is
  // checked.
  EXPECT_TRUE(fs::is_symlink(P("to-old")));
}

TEST_F(OutfileDir, WrongDigestLeavesTheOutputAndNoOtherFile) {
  std::ofstream(P("out.apk")) << "previous";
  {
    // The inner scope ends the File before the tree is read: a named temporary file is removed by
    // its destructor, an unnamed one goes with its descriptor.
    outfile::File f;
    std::string err;
    ASSERT_TRUE(outfile::Open(P("out.apk"), &f, &err)) << err;
    ASSERT_TRUE(outfile::Write(&f, "new bytes", &err)) << err;
    EXPECT_FALSE(outfile::Commit(&f, std::string(32, '0'), &err));
    EXPECT_EQ(err, "file md5 mismatch");
  }
  EXPECT_EQ(Read("out.apk"), "previous");
  EXPECT_EQ(Tree(), std::set<std::string>{"out.apk"});
}

// An existing output below a directory whose path is longer than PATH_MAX, reached by the
// working directory: replaced as a shell would write it, never looked up again by its whole path.
TEST_F(OutfileDir, AnOutputBelowAPathLongerThanPathMax) {
  const std::string level(200, 'd');
  // Each level adds 201 bytes with its slash, so 25 levels make 5,025, past the 4,096 of PATH_MAX,
  // while each name stays within the limit for a single one.
  const int kLevels = 25;  // over 5,000 bytes of path
  // The way back: the working directory belongs to the whole process, so later tests would inherit
  // it.
  int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir(d.c_str()), 0);
  int made = 0;
  // One level at a time with short relative names, as the kernel refuses a path over PATH_MAX.
  // `made` counts the levels entered, for the way out.
  for (; made < kLevels; ++made)
    if (mkdir(level.c_str(), 0755) != 0 || chdir(level.c_str()) != 0) break;
  // Not an ASSERT, which would return at once and skip the clean-up below.
  EXPECT_EQ(made, kLevels);
  std::ofstream("out.apk") << "old";
  // The same file spelled three ways, the last by going up a level and down again; each case
  // replaces what the previous one stored.
  struct Case {
    std::string output;
  } cases[] = {{"out.apk"}, {"./out.apk"}, {"../" + level + "/out.apk"}};
  for (auto& c : cases) {
    std::string why, err, bytes = "verified bytes for " + c.output;
    EXPECT_TRUE(outfile::CheckOutput(c.output, &why)) << c.output << ": " << why;
    EXPECT_TRUE(Store(c.output, bytes, &err)) << c.output << ": " << err;
    // Opened by its relative name, as Read would look directly in the fixture's directory.
    std::ifstream in("out.apk");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
  }
  unlink("out.apk");
  // Steps up, then removes the level just left, which is empty by then.
  for (; made > 0; --made)
    if (chdir("..") != 0 || rmdir(level.c_str()) != 0) break;
  // Leaves the fixture's directory before TearDown deletes it.
  EXPECT_EQ(fchdir(back), 0);
  close(back);
}

}  // namespace
