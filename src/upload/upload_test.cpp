#include "upload/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "localserver.h"
#include "utils/utils.h"

namespace {

TEST(Screening, MessagesAndStatuses) {
  struct Case {
    std::string message;
    int want;  // -1: the run goes on
  } cases[] = {
      {"", -1},
      {"success", -1},
      {"Success", -1},
      {"user status error", 8},
      {"user group error", 9},
      {"check sign error", 10},
      {"check sign error.", -1},
      {" check sign error", -1},
      {"parse package failed", 11},
      {"open file error", 12},
      {"create job failed", 13},
      {"upload file failed", 14},
      {"file is missing", 15},
      {"certificate error", 17},
      {"has protected", 18},
      {"task overload daily limit", 2},
      {"overload daily and user expired", 2},
      {"upload overload, user expired", 3},
      {"your account: user expired yesterday", 4},
      {"User expired", -1},
      {"Overload daily", -1},
  };
  for (auto& c : cases) EXPECT_EQ(upload::ScreenMessage(c.message), c.want) << '"' << c.message << '"';
}

TEST(Screening, KnownRefusalStopsTheRunWithItsStatus) {
  exitcode::Stop stop = upload::permissionCheck("has protected");
  EXPECT_TRUE(stop.now);
  EXPECT_EQ(stop.status, 18);
  stop = upload::permissionCheck("x overload daily");
  EXPECT_TRUE(stop.now);
  EXPECT_EQ(stop.status, 2);
  EXPECT_FALSE(upload::permissionCheck("some other message").now);
}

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

// The digest the cached lookup made is the one the upload signs with: the input is not read for
// it again. Without one, the upload makes it from the file.
TEST(DoUpload, SignsWithTheDigestItIsGivenOrMakesOne) {
  char path[] = "/tmp/kelvane-upload-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "apk bytes", 9), 9);
  close(fd);
  std::string file_md5, err;
  ASSERT_TRUE(utils::Md5WithText("apk bytes", &file_md5, &err));

  std::vector<std::string> signs, files;
  testutil::LocalServer server;
  server.srv.Post("/api/v5/apk", [&](const httplib::Request& req, httplib::Response& res) {
    signs.push_back(req.get_file_value("sign").content);
    files.push_back(req.get_file_value("file").content);
    res.set_content(R"({"success":true,"data":{"taskId":"t"}})", "application/json");
  });
  ASSERT_TRUE(server.Start());
  options::Options E;
  E.URL = server.URL();
  E.Akey = "AK";
  E.Skey = "SK";
  E.Input = path;
  for (std::string given : {"0123456789abcdef0123456789abcdef", ""}) {
    signs.clear();
    files.clear();
    ASSERT_EQ(upload::DoUpload(E, given), 0);
    EXPECT_EQ(E.TaskID, "t");
    std::string want;
    ASSERT_TRUE(utils::Md5WithText("AK" + (given.empty() ? file_md5 : given) + "SK", &want, &err));
    EXPECT_EQ(signs, std::vector<std::string>{want}) << given;
    EXPECT_EQ(files, std::vector<std::string>{"apk bytes"});
  }
  unlink(path);
}

}  // namespace
