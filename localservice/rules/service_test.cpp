// Tests of the upload rules free of sockets: a task that runs then completes, status queries,
// refusals before and while an upload arrives, tasks found again after a restart, the daily quota.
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

TEST(Service, UploadMakesATaskThatRunsThenCompletes) {
  ServiceConfig config;
  config.task_seconds = 30;
  Fixture f(config);
  Reply r = f.Upload(UploadForm(kContent));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body["success"].get<bool>()) << r.body.dump();
  std::string id = r.body["data"]["taskId"];
  EXPECT_TRUE(IsTaskId(id));
  EXPECT_FALSE(fs::exists(f.dir / ("tasks/" + id + "/upload")));  // the input is not kept

  Reply running = f.Status(id);
  EXPECT_EQ(running.body, testjson::Parse(R"({"success":true,"data":{"task_id":")" + id +
                                                R"(","status":0,"message":"post success"}})"));
  ServedFile file;
  EXPECT_FALSE(ResolveDownload(*f.service, "/files/" + id + "/app.apk", &file));  // not before completion

  f.now += 30'000;
  Reply done = f.Status(id);
  const auto& data = done.body["data"];
  EXPECT_EQ(data["status"], 100);
  EXPECT_EQ(data["message"], "success");
  EXPECT_EQ(data["url"], "/files/" + id + "/app.apk");
  EXPECT_EQ(data["host"], "http://127.0.0.1:1234");
  EXPECT_FALSE(data.contains("backup_url"));
  ASSERT_TRUE(ResolveDownload(*f.service, data["url"].get<std::string>(), &file));
  std::string result = testing::ReadFile(file.path);
  EXPECT_EQ(file.size, result.size());
  EXPECT_EQ(data["md5"], Md5Hex(result));
  EXPECT_NE(result, kContent);
  EXPECT_EQ(result.substr(0, kContent.size()), kContent);

  EXPECT_FALSE(ResolveDownload(*f.service, "/files/" + id + "/other.apk", &file));
  EXPECT_FALSE(ResolveDownload(*f.service, "/mirror/" + id + "/app.apk", &file));  // no mirror offered
  EXPECT_FALSE(ResolveDownload(*f.service, "/files/" + NewTaskId() + "/app.apk", &file));
}

TEST(Service, StatusQueryRefusals) {
  Fixture f;
  std::string id = f.Upload(UploadForm(kContent)).body["data"]["taskId"];
  struct Case {
    const char* what;
    std::multimap<std::string, std::string> params;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"unknown task", {{"task_id", NewTaskId()}, {"akey", kAkey}}, 200, "task not found"},
      {"another account's task", {{"task_id", id}, {"akey", "bob"}}, 200, "task not found"},
      {"no task id", {{"akey", kAkey}}, 400, "task_id and akey are required"},
      {"no access key", {{"task_id", id}}, 400, "task_id and akey are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = TaskStatus(*f.service, c.params);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.body["success"].get<bool>());
    EXPECT_EQ(Message(r), c.message);
  }
}

TEST(Service, UploadRefusals) {
  Fixture f;
  std::vector<Part> good = UploadForm(kContent);
  std::vector<Part> duplicated = good;
  duplicated.push_back({"lib", "", "x86"});
  std::vector<Part> two_files = good;
  two_files.push_back({"file", "b.apk", "second"});
  struct Case {
    const char* what;
    std::vector<Part> parts;
    bool body_ok;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"wrong signature", UploadForm(kContent, "wrong"), true, 200, "check sign error"},
      {"signature of another file", With(good, "sign", FileSign(kAkey, Md5Hex("x"), kSkey)), true, 200,
       "check sign error"},
      {"unknown access key", UploadForm(kContent, kSkey, "mallory"), true, 200, "user status error"},
      {"no file part", Without(good, "file"), true, 200, "upload file failed"},
      {"body cut off in the file", {good[0]}, false, 200, "upload file failed"},
      {"body cut off before the file", {}, false, 400, "malformed form body"},
      {"no sign field", Without(good, "sign"), true, 400, "missing field sign"},
      {"no configID field", Without(good, "configID"), true, 400, "missing field configID"},
      {"timestamp not a number", With(good, "timestamp", "soon"), true, 400, "timestamp is not a Unix time"},
      {"timestamp with a leading zero", With(good, "timestamp", "01700000000"), true, 400,
       "timestamp is not a Unix time"},
      {"configID not a number", With(good, "configID", "1x"), true, 400, "configID is not an integer"},
      {"duplicated field", duplicated, true, 400, "duplicate field lib"},
      {"two files", two_files, true, 400, "duplicate field file"},
      {"overlong field", With(good, "lib", std::string(70000, 'a')), true, 400, "field lib is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = f.Upload(c.parts, c.body_ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.body["success"].get<bool>());
    EXPECT_EQ(Message(r), c.message);
    EXPECT_EQ(f.TaskDirs(), 0u);
  }
  EXPECT_TRUE(f.service->tasks.empty());
  // A negative configID and an empty file are fine.
  EXPECT_TRUE(f.Upload(With(UploadForm(""), "configID", "-3")).body["success"].get<bool>());
}

TEST(Service, UploadsRefusedWhileTheyArriveStopBeingStored) {
  ServiceConfig config;
  config.max_upload_bytes = 1 << 20;
  Fixture f(config);
  const std::string big(3 << 20, 'b');
  // The client sends the file first; another client may send the access key before it.
  std::vector<Part> akey_first = UploadForm(big, kSkey, "mallory");
  std::rotate(akey_first.begin(), akey_first.begin() + 3, akey_first.begin() + 4);
  ASSERT_EQ(akey_first[0].name, "akey");
  struct Case {
    const char* what;
    std::vector<Part> parts;
    std::string message;
  };
  const Case cases[] = {
      {"file over the size limit", UploadForm(big), "upload file failed"},
      {"unknown access key ahead of the file", akey_first, "user status error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormSink form;
    UploadSlot slot;
    ASSERT_TRUE(BeginUpload(*f.service, &slot, form));
    uint64_t fed = 0;
    for (const Part& p : c.parts) {
      FormPartHeader(form, p.name, p.filename);
      for (std::size_t at = 0; at < p.value.size(); at += 64 * 1024) {
        std::string piece = p.value.substr(at, 64 * 1024);
        FormPartData(form, piece.data(), piece.size());
        if (p.name == "file") fed += piece.size();
        // Once refused, the input is gone and stays gone; before, it never holds more than the limit.
        if (!form.refusal.empty()) {
          EXPECT_FALSE(fs::exists(form.file_path)) << fed;
        } else {
          EXPECT_LE(fed, config.max_upload_bytes);
        }
      }
    }
    EXPECT_EQ(form.refusal, c.message);
    Reply r = FinishUpload(*f.service, slot, form, true);
    EXPECT_EQ(Message(r), c.message);
    EXPECT_EQ(f.TaskDirs(), 0u);
  }
  // Up to the limit is fine.
  EXPECT_TRUE(f.Upload(UploadForm(std::string(1 << 20, 'c'))).body["success"].get<bool>());
}

TEST(Service, TasksAndKeysAreFoundAgainAfterARestartUntilTheyExpire) {
  ServiceConfig config;
  config.max_age_s = 3600;
  Fixture f(config);
  std::string id = f.Upload(With(UploadForm(kContent), "configID", "100")).body["data"]["taskId"];
  Reply key = f.GenKeyWith({{"type", "", "wbaes"}, {"lib", "", ""}, {"akey", "", kAkey},
                            {"timestamp", "", "1700000000"}, {"sign", "", KeySign(kAkey, kSkey)},
                            {"shellVersion", "", ""}});
  std::string key_id = key.body["data"]["taskId"];
  const Task& task = f.service->tasks.at(id);
  EXPECT_EQ(task.config_id, "100");
  EXPECT_NE(testing::ReadFile(task.result_path).find("configuration 100"), std::string::npos);
  // An upload cut off by a stop leaves a directory without a record.
  fs::create_directories(f.dir / "tasks/0123456789abcdef01234567/upload");

  // The same data directory in a new service.
  ServiceConfig again = f.service->config;
  auto restarted = MakeService(again);
  restarted->now_ms = [&f] { return f.now; };
  Loaded loaded = RestoreStore(*restarted);
  EXPECT_EQ(loaded.removed, 1);
  EXPECT_FALSE(fs::exists(f.dir / "tasks/0123456789abcdef01234567"));
  ASSERT_EQ(restarted->tasks.count(id), 1u);
  EXPECT_EQ(restarted->tasks.at(id).config_id, "100");
  Reply status = TaskStatus(*restarted, {{"task_id", id}, {"akey", kAkey}});
  EXPECT_EQ(status.body["data"]["md5"], task.result_md5);
  ServedFile file;
  EXPECT_TRUE(ResolveDownload(*restarted, "/files/" + id + "/app.apk", &file));
  EXPECT_TRUE(ResolveDownload(*restarted, "/keys/" + key_id + "/key.zip", &file));
  EXPECT_EQ(restarted->keys.at(key_id).key, key.body["data"]["key"]);

  // Kept for their age, then forgotten and removed.
  f.now += 3599'000;
  ExpireOld(*restarted);
  EXPECT_EQ(restarted->tasks.count(id), 1u);
  f.now += 1'000;
  ExpireOld(*restarted);
  EXPECT_TRUE(restarted->tasks.empty());
  EXPECT_TRUE(restarted->keys.empty());
  EXPECT_EQ(f.TaskDirs(), 0u);
  EXPECT_FALSE(fs::exists(f.dir / ("keys/" + key_id)));
}

TEST(Service, DailyQuotaCountsCreatedTasksOnly) {
  ServiceConfig config;
  config.daily_quota = 2;
  Fixture f(config);
  EXPECT_TRUE(f.Upload(UploadForm("one")).body["success"].get<bool>());
  EXPECT_EQ(Message(f.Upload(UploadForm("bad", "wrong"))), "check sign error");  // not counted
  EXPECT_TRUE(f.Upload(UploadForm("two")).body["success"].get<bool>());
  Reply over = f.Upload(UploadForm("three"));
  EXPECT_FALSE(over.body["success"].get<bool>());
  EXPECT_NE(Message(over).find("overload daily"), std::string::npos);
  EXPECT_EQ(f.TaskDirs(), 2u);
  // Another account has its own quota; the next day starts over.
  EXPECT_TRUE(f.Upload(UploadForm("b", "bobs-secret", "bob")).body["success"].get<bool>());
  f.now += 86'400'000;
  EXPECT_TRUE(f.Upload(UploadForm("four")).body["success"].get<bool>());
}

TEST(Service, ACapOnTheDataDirectoryRemovesTheOldestFirst) {
  ServiceConfig config;
  config.max_data_bytes = 3 * 1024;
  Fixture f(config);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    f.now += 1000;
    ids.push_back(f.Upload(UploadForm(std::string(1024, static_cast<char>('a' + i)))).body["data"]["taskId"]);
  }
  // Four results of about 1 KiB each, and their records: the two oldest go.
  CapDataDir(*f.service);
  EXPECT_EQ(f.service->tasks.count(ids[0]), 0u);
  EXPECT_EQ(f.service->tasks.count(ids[1]), 0u);
  EXPECT_EQ(f.service->tasks.count(ids[2]), 1u);
  EXPECT_EQ(f.service->tasks.count(ids[3]), 1u);
  EXPECT_EQ(f.TaskDirs(), 2u);
  CapDataDir(*f.service);  // what is left fits
  EXPECT_EQ(f.service->tasks.size(), 2u);
}

TEST(Service, HealthNamesStorageThatCannotBeWritten) {
  Fixture f;
  EXPECT_EQ(HealthNow(*f.service).storage_error, "");
  // A data directory whose tasks/ folder is gone and cannot be made again.
  fs::remove_all(f.dir / "tasks");
  testing::WriteFile(f.dir / "tasks", "not a folder");
  EXPECT_EQ(HealthNow(*f.service).storage_error, "") << "tried at most once a second";
  f.now += 1000;
  EXPECT_NE(HealthNow(*f.service).storage_error.find("tasks"), std::string::npos);
}

}  // namespace
}  // namespace ls
