// Tests of the utilities: digests of texts and files, address validity and host, the run tag,
// and paths.
#include "utils/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Digest, KnownValuesAreLowerCaseHex) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  // The third row gives its length, 3, because a string built from the bare literal would end at
  // the zero byte and hash only "a".
  for (auto& c : cases) {
    std::string hex, err;
    ASSERT_TRUE(utils::Md5WithText(c.in, &hex, &err));
    EXPECT_EQ(hex, c.want);
    ASSERT_TRUE(utils::Md5WithBytes(c.in, &hex, &err));
    EXPECT_EQ(hex, c.want);
  }
}

// The write leaves the offset at the end, and the first digest leaves it there again, so either
// call would give the digest of no bytes if it did not rewind. The odd 17 bytes beyond 3 MiB make
// the last piece a short one.
TEST(Digest, FileRewindsAndMatchesBytes) {
  char path[] = "/tmp/kelvane-md5-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(3 * 1024 * 1024 + 17, 'x');
  // Each seventh byte takes the low eight bits of its offset, so the pattern repeats only every
  // 1792 bytes and a skipped or repeated piece shows in the digest.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = char(i);
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));  // position now at the end
  std::string a, b, want, err;
  ASSERT_TRUE(utils::Md5WithFile(fd, &a, &err));
  ASSERT_TRUE(utils::Md5WithFile(fd, &b, &err));
  ASSERT_TRUE(utils::Md5WithBytes(content, &want, &err));
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
  close(fd);
  unlink(path);
}

TEST(Digest, FileReadErrorIsReported) {
  // A directory opens read-only but cannot be read, which gives a valid descriptor whose read
  // fails. `hex` starts as "x" to show that a failure clears old output.
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string hex = "x", err;
  EXPECT_FALSE(utils::Md5WithFile(fd, &hex, &err));
  EXPECT_TRUE(hex.empty());
  EXPECT_FALSE(err.empty());
  close(fd);
}

TEST(Url, ValidityAndHost) {
  struct Case {
    const char* url;
    bool valid;
    const char* host;
  } cases[] = {
      {"https://www.tarniprotect.example", true, "www.tarniprotect.example"},
      {"http://127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", true, "127.0.0.1:8080"},
      {"https://Host.Example:443/base?x=1", true, "Host.Example:443"},
      {"https://user:pw@h.example/x", true, "h.example"},
      {"http://[::1]:9000", true, "::1:9000"},
      {"http://[::1]", true, "::1"},
      {"http://h:", true, "h"},
      {"HTTPS://h", true, "h"},
      {"", false, ""},
      {"h.example", false, ""},
      {"ftp://h.example", false, ""},
      {"https://", false, ""},
      {"https:///path", false, ""},
      {"https//h", false, ""},
      {"http://h:99999", false, ""},
      {"http://h:port", false, ""},
      {"http://h x", false, ""},
      {"http://[zz]:1", false, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(utils::IsValidURL(c.url), c.valid) << c.url;
    EXPECT_EQ(utils::GetHostNameFromURL(c.url), c.host) << c.url;
  }
}

TEST(RunTag, AlphabetAndLength) {
  EXPECT_EQ(utils::RandomStr(0), "");
  // With 2000 characters, a j or J in the alphabet would almost surely turn up.
  std::string s = utils::RandomStr(2000);
  ASSERT_EQ(s.size(), 2000u);
  for (char c : s) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_NE(c, 'j');
    EXPECT_NE(c, 'J');
  }
}

TEST(Paths, JoinCleanDir) {
  struct Join {
    const char *base, *path, *want;
  } joins[] = {
      {"http://h", "/a.apk", "http://h/a.apk"},   {"http://h/", "/a.apk", "http://h/a.apk"},
      {"http://h/", "a.apk", "http://h/a.apk"},   {"http://h//", "/a", "http://h//a"},
      {"http://h", "", "http://h/"},              {"", "", "/"},
  };
  for (auto& j : joins) EXPECT_EQ(utils::JoinHostPath(j.base, j.path), j.want) << j.base << " " << j.path;

  struct Dir {
    const char *path, *want;
  } dirs[] = {{"out.apk", "."}, {"a/b/out.apk", "a/b"}, {"/out.apk", "/"}, {"a//b/./c/../x", "a/b"},
              {"./out.apk", "."}, {"../x/out", "../x"}};
  // "a//b/./c/../x" cleans to "a/b/x", whose directory is "a/b".
  for (auto& d : dirs) EXPECT_EQ(utils::DirName(d.path), d.want) << d.path;

  // A ".." at the root has nothing to remove, so the second one here is dropped.
  EXPECT_EQ(utils::CleanPath("/a/../../b/"), "/b");
  EXPECT_EQ(utils::CleanPath(""), ".");
  EXPECT_EQ(utils::BaseName("dir/in.apk"), "in.apk");
  EXPECT_EQ(utils::BaseName("in.apk"), "in.apk");
  EXPECT_EQ(utils::AbsPath("/x/./y//z/"), "/x/y/z");
  // The rest of the result depends on the working directory, so only the leading slash is checked.
  EXPECT_EQ(utils::AbsPath("rel/a.apk").front(), '/');
}

TEST(Paths, MkdirAllCreatesLevelsAndAcceptsExisting) {
  char tmpl[] = "/tmp/kelvane-mk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl, err;
  EXPECT_TRUE(utils::MkdirAll(base + "/a/b", 0755, &err)) << err;
  EXPECT_TRUE(utils::MkdirAll(base + "/a/b", 0755, &err)) << err;
  // A plain file in the place of a parent directory makes the next call fail, whatever the user's
  // rights.
  std::FILE* f = std::fopen((base + "/file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(utils::MkdirAll(base + "/file/sub", 0755, &err));
  EXPECT_FALSE(err.empty());
  std::filesystem::remove_all(base);
}

}  // namespace
