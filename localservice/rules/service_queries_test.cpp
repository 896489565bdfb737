// Tests of the request rules free of sockets other than uploads: the cached lookup, key packages,
// mirror and default-service addresses, and replies that carry bytes that are not UTF-8.
#include "rules/service.h"
#include "rules/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "jsonparse.h"
#include "rules/md5.h"
#include "rules/paths.h"
#include "rules/servicetest.h"
#include "testutil.h"

namespace ls {
namespace {

using namespace servicetest;
using testing::TempDir;
namespace fs = std::filesystem;

nlohmann::json CachedBody(const std::string& content, const std::string& skey = kSkey) {
  return {{"akey", kAkey},       {"lib", "arm64-v8a"},
          {"md5", Md5Hex(content)}, {"shellType", "standard"},
          {"shellVersion", "5.1"}, {"sign", FileSign(kAkey, Md5Hex(content), skey)},
          {"timestamp", "1700000000"}};
}

TEST(Service, CachedLookupFindsCompletedTasks) {
  ServiceConfig config;
  config.task_seconds = 10;
  Fixture f(config);
  EXPECT_EQ(CachedLookup(*f.service, CachedBody(kContent).dump() + "\n").body,
            testjson::Parse(R"({"success":true,"data":{}})"));
  std::string id = f.Upload(UploadForm(kContent)).body["data"]["taskId"];
  EXPECT_EQ(CachedLookup(*f.service, CachedBody(kContent).dump()).body["data"], nlohmann::json::object());
  f.now += 10'000;
  EXPECT_EQ(CachedLookup(*f.service, CachedBody(kContent).dump()).body,
            testjson::Parse(R"({"success":true,"data":{"task_id":")" + id + R"(","status":100}})"));
  nlohmann::json other_lib = CachedBody(kContent);
  other_lib["lib"] = "x86";
  EXPECT_EQ(CachedLookup(*f.service, other_lib.dump()).body["data"], nlohmann::json::object());
  EXPECT_EQ(CachedLookup(*f.service, CachedBody("other file").dump()).body["data"], nlohmann::json::object());
}

TEST(Service, CachedLookupRefusals) {
  Fixture f;
  nlohmann::json unknown = CachedBody(kContent);
  unknown["akey"] = "mallory";
  nlohmann::json number = CachedBody(kContent);
  number["timestamp"] = 1700000000;
  nlohmann::json missing = CachedBody(kContent);
  missing.erase("shellVersion");
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"wrong signature", CachedBody(kContent, "wrong").dump(), 200, "check sign error"},
      {"unknown access key", unknown.dump(), 200, "user status error"},
      {"not JSON", "{akey:", 400, "request body is not a JSON object"},
      {"not an object", "[1,2]", 400, "request body is not a JSON object"},
      {"empty body", "", 400, "request body is not a JSON object"},
      {"number instead of text", number.dump(), 400, "missing text member timestamp"},
      {"member missing", missing.dump(), 400, "missing text member shellVersion"},
      {"bytes that are not UTF-8", "{\"akey\":\"\xff\"}", 400, "request body is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = CachedLookup(*f.service, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.body["success"].get<bool>());
    EXPECT_EQ(Message(r), c.message);
  }
}

std::vector<Part> KeyForm(const std::string& skey = kSkey) {
  return {{"type", "", "WBAES"},           {"lib", "", ""},
          {"akey", "", kAkey},             {"timestamp", "", "1700000000"},
          {"sign", "", KeySign(kAkey, skey)}, {"shellVersion", "", ""}};
}

TEST(Service, KeyPackageAfterNotReadyAnswers) {
  ServiceConfig config;
  config.key_polls = 2;
  Fixture f(config);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.GenKeyWith(KeyForm()).body, testjson::Parse(R"({"success":true,"data":{}})")) << i;
  }
  Reply ready = f.GenKeyWith(KeyForm());
  const auto& data = ready.body["data"];
  std::string id = data["taskId"];
  EXPECT_TRUE(IsTaskId(id));
  EXPECT_EQ(data["path"], "/keys/" + id + "/key.zip");
  std::string key = data["key"];
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  ServedFile file;
  ASSERT_TRUE(ResolveDownload(*f.service, data["path"].get<std::string>(), &file));
  std::string zip = testing::ReadFile(file.path);
  EXPECT_EQ(data["md5"], Md5Hex(zip));
  EXPECT_NE(zip.find(key + "\n"), std::string::npos);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // The next package again needs its not-ready answers.
  EXPECT_EQ(f.GenKeyWith(KeyForm()).body["data"], nlohmann::json::object());
}

TEST(Service, KeyPackageRefusals) {
  Fixture f;
  std::vector<Part> file_sign = With(KeyForm(), "sign", FileSign(kAkey, "", kSkey));
  std::vector<Part> unknown = With(KeyForm(), "akey", "mallory");
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"wrong secret", KeyForm("wrong"), 200, "check sign error"},
      {"file signature instead", file_sign, 200, "check sign error"},
      {"unknown access key", unknown, 200, "user status error"},
      {"no timestamp", Without(KeyForm(), "timestamp"), 400, "missing field timestamp"},
      {"no shellVersion", Without(KeyForm(), "shellVersion"), 400, "missing field shellVersion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = f.GenKeyWith(c.parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Message(r), c.message);
  }
  EXPECT_TRUE(f.service->keys.empty());
}

TEST(Service, MirrorAndDefaultServiceAddresses) {
  ServiceConfig config;
  config.mirror = true;
  config.path_prefix = "/_//www.example.test";
  Fixture f(config);
  std::string id = f.Upload(UploadForm(kContent)).body["data"]["taskId"];
  const auto data = f.Status(id).body["data"];
  EXPECT_EQ(data["host"], "http://127.0.0.1:1234/_//www.example.test");
  EXPECT_EQ(data["backup_url"], "http://127.0.0.1:1234/mirror/" + id + "/app.apk");
  ServedFile file;
  for (std::string path : {"/files/" + id + "/app.apk", "/mirror/" + id + "/app.apk",
                           "/_//www.example.test/files/" + id + "/app.apk"}) {
    EXPECT_TRUE(ResolveDownload(*f.service, path, &file)) << path;
  }
}

TEST(Service, RepliesSurviveBytesThatAreNotUtf8) {
  Reply r = Refusal("duplicate field \xff\xfe", 400);
  EXPECT_NO_THROW(ReplyText(r));
  EXPECT_EQ(ReplyText(Refusal("task not found")), R"({"message":"task not found","success":false})");
}

}  // namespace
}  // namespace ls
