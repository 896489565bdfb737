// Tests of the refusal screening, the form reader and the upload's attempts.
#include "upload/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "localserver.h"
#include "utils/utils.h"

namespace {

// The real time; the pause between attempts passes at once.
const utils::Clock kNoWait{utils::UnixSeconds, [](int64_t) {}};

TEST(ProgressReader, ReportsEveryReadIncludingTheLastEmptyOneAndEachRewind) {
  char path[] = "/tmp/kelvane-upload-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "456", 3), 3);
  upload::ProgressReader r;
  r.form.head = "0123";
  r.form.fd = fd;
  r.form.size = 3;
  r.form.tail = "789";
  std::vector<int64_t> counts, rewinds;
  r.Reporter = [&](int64_t n) { counts.push_back(n); };
  r.Rewound = [&](int64_t offset) { rewinds.push_back(offset); };
  char buf[4];
  std::string got, err;
  for (size_t n; (n = upload::Read(r, buf, sizeof buf, &err)) > 0;) got.append(buf, n);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(counts, (std::vector<int64_t>{4, 4, 2, 0}));

  ASSERT_TRUE(upload::Seek(r, 5));
  EXPECT_FALSE(upload::Seek(r, 11));
  EXPECT_EQ(rewinds, (std::vector<int64_t>{5}));
  // A read that fails is not reported: the transfer stops there.
  ASSERT_EQ(ftruncate(fd, 1), 0);
  counts.clear();
  EXPECT_EQ(upload::Read(r, buf, sizeof buf, &err), 0u);
  EXPECT_EQ(err, "the file changed size while it was sent: 3 bytes when opened, 1 now");
  EXPECT_TRUE(counts.empty());
  close(fd);
}

// A scripted service and an input file for DoUpload, removed when the test ends.
struct Uploads : ::testing::Test {
  testutil::LocalServer server;
  std::string path;
  std::vector<std::string> signs, files;
  std::vector<int> codes;  // the reply code of each upload in turn; 200 once they run out
  options::Options E;

  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-upload-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
    server.srv.Post("/api/v5/apk", [this](const httplib::Request& req, httplib::Response& res) {
      signs.push_back(req.get_file_value("sign").content);
      files.push_back(req.get_file_value("file").content);
      res.status = codes.size() >= signs.size() ? codes[signs.size() - 1] : 200;
      res.set_content(R"({"success":true,"data":{"taskId":"t"}})", "application/json");
    });
    ASSERT_TRUE(server.Start());
    E.URL = server.URL();
    E.Akey = "AK";
    E.Skey = "SK";
    E.Input = path;
  }
  void TearDown() override {
    server.Stop();
    unlink(path.c_str());
  }
  void Write(const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
  }
  std::string SignOf(const std::string& md5) {
    std::string sign, err;
    EXPECT_TRUE(utils::Md5WithText("AK" + md5 + "SK", &sign, &err));
    return sign;
  }
  std::string Md5(const std::string& bytes) {
    std::string md5, err;
    EXPECT_TRUE(utils::Md5WithBytes(bytes, &md5, &err));
    return md5;
  }
};

// The digest the cached lookup made is the one the upload signs with, once the bytes sent are
// known to have it: a given digest they do not have (the file was rewritten where its times do
// not show it) ends with 6 before the signed fields go out. Without one, the digest is made while
// the file is sent, its signature filled in after the file part; an empty file has the digest of
// nothing.
TEST_F(Uploads, SignsWithTheDigestItIsGivenOrMakesItWhileSending) {
  for (std::string content : {std::string("apk bytes"), std::string(), std::string(3 << 20, 'z')}) {
    Write(content);
    for (const std::string& md5 : {Md5(content), std::string()}) {
      signs.clear();
      files.clear();
      utils::FileDigest d;
      d.md5 = md5;
      ASSERT_EQ(upload::DoUpload(E, d, kNoWait), 0);
      EXPECT_EQ(E.TaskID, "t");
      EXPECT_EQ(signs, std::vector<std::string>{SignOf(Md5(content))}) << content.size();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(files[0] == content) << content.size();
    }
    signs.clear();
    utils::FileDigest other;
    other.md5 = Md5(content + "before");
    EXPECT_EQ(upload::DoUpload(E, other, kNoWait), 6) << content.size();
    EXPECT_TRUE(signs.empty()) << content.size();
  }
}

// A second attempt signs with the digest the first one made as it sent the file. A digest that
// the bytes sent do not have fails the attempt as a changed input, and a file written to since,
// even with its size and modification time put back, is not sent again: its change time tells,
// before any of it goes out.
TEST_F(Uploads, RetryReusesTheDigestMadeWhileSending) {
  Write("first content");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  utils::FileDigest d;
  codes = {500};
  upload::Attempt a = upload::upload(E, &d);
  EXPECT_EQ(a.outcome, upload::Outcome::kFailed);
  EXPECT_EQ(d.md5, Md5("first content"));
  EXPECT_EQ(d.size, 13);

  a = upload::upload(E, &d);
  EXPECT_EQ(a.outcome, upload::Outcome::kAccepted);
  EXPECT_EQ(signs, (std::vector<std::string>{SignOf(Md5("first content")), SignOf(Md5("first content"))}));
  EXPECT_EQ(files, (std::vector<std::string>{"first content", "first content"}));

  utils::FileDigest stand_in = d;
  stand_in.md5 = "0123456789abcdef0123456789abcdef";
  a = upload::upload(E, &stand_in);
  EXPECT_EQ(a.outcome, upload::Outcome::kInputChanged);
  EXPECT_EQ(files.size(), 2u);

  Write("other content");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  a = upload::upload(E, &d);
  EXPECT_EQ(a.outcome, upload::Outcome::kChangedUnsent);
  EXPECT_EQ(files.size(), 2u);
}

// Before a second attempt the input is compared with what was digested: a file that changed
// since ends the upload with 6 instead of being sent with the signature of its old content.
TEST_F(Uploads, InputChangedBeforeTheRetryEndsWithSix) {
  Write("first content");
  codes = {500, 500};
  // A sleeper that changes the file during the pause between the attempts.
  const utils::Clock changing{utils::UnixSeconds, [this](int64_t) {
                                FILE* f = fopen(path.c_str(), "ab");
                                if (f != nullptr) fputs(" and more", f), fclose(f);
                              }};
  EXPECT_EQ(upload::DoUpload(E, utils::FileDigest{}, changing), 6);
  EXPECT_EQ(signs.size(), 1u);
}

}  // namespace
