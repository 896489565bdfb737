// Tests of the records of the data directory: records that round-trip, complete entries kept and
// partial ones removed, what cannot be read moved to quarantine, and entries picked by age.
#include "store/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "jsonparse.h"
#include "testutil.h"

namespace ls {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

const std::string kId = "0123456789abcdef01234567";
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

Task SampleTask() {
  Task t;
  t.id = kId;
  t.akey = "alice";
  t.input_md5 = kMd5;
  t.shell_type = "standard";
  t.lib = "arm64-v8a";
  t.shell_version = "5.1";
  t.config_id = "-7";
  t.name = "app.apk";
  t.result_md5 = kMd5;
  t.created_ms = 1'700'000'000'123;
  return t;
}

TEST(Store, TaskRecordsRoundTripAndNameOnlyTheirOwnFiles) {
  const std::string dir = "/data/tasks/" + kId;
  Task back;
  ASSERT_TRUE(ParseTaskRecord(TaskRecord(SampleTask()), dir, &back));
  EXPECT_EQ(TaskRecord(back), TaskRecord(SampleTask()));
  EXPECT_EQ(back.result_path, dir + "/result/app.apk");

  // A record is trusted only as far as it names files the service could have made itself.
  auto edited = [](const char* key, nlohmann::json value) {
    nlohmann::json j = testjson::Parse(TaskRecord(SampleTask()));
    j[key] = value;
    return j.dump();
  };
  struct Case {
    const char* what;
    std::string text, dir;
  };
  const Case cases[] = {
      {"not JSON", "{", dir},
      {"another directory", TaskRecord(SampleTask()), "/data/tasks/" + std::string(24, 'f')},
      {"name that climbs", edited("name", "../../etc/passwd"), dir},
      {"id not of the service's form", edited("id", "../x"), "/data/tasks/../x"},
      {"digest not hex", edited("result_md5", "zz"), dir},
      {"time as text", edited("created_ms", "1700000000"), dir},
      {"member missing", edited("configID", nullptr), dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Task t;
    EXPECT_FALSE(ParseTaskRecord(c.text, c.dir, &t));
  }
}

TEST(Store, LoadKeepsCompleteEntriesAndRemovesPartialOnes) {
  TempDir dir;
  Task t = SampleTask();
  const std::string task_dir = TaskDir(dir.path, t.id);
  fs::create_directories(task_dir + "/result");
  WriteFile(task_dir + "/result/app.apk", "result");
  ASSERT_TRUE(WriteRecord(task_dir + "/record.json", TaskRecord(t)));
  EXPECT_FALSE(fs::exists(task_dir + "/record.json.tmp"));

  KeyPackage k{std::string(24, 'a'), "alice", "", kMd5, std::string(32, '1'), 5};
  const std::string key_dir = KeyDir(dir.path, k.id);
  fs::create_directories(key_dir);
  WriteFile(key_dir + "/key.zip", "zip");
  ASSERT_TRUE(WriteRecord(key_dir + "/record.json", KeyRecord(k)));

  // Partial: an upload still arriving, a record without its file (moved aside, not removed: the
  // service did not lose the file itself), a key package without a record.
  const std::string partial[] = {TaskDir(dir.path, std::string(24, 'b')), TaskDir(dir.path, std::string(24, 'c')),
                                 KeyDir(dir.path, std::string(24, 'd'))};
  fs::create_directories(partial[0] + "/upload");
  WriteFile(partial[0] + "/upload/input", "half");
  fs::create_directories(partial[1]);
  Task lost = t;
  lost.id = std::string(24, 'c');
  WriteRecord(partial[1] + "/record.json", TaskRecord(lost));
  fs::create_directories(partial[2]);

  Loaded loaded = LoadStore(dir.path);
  ASSERT_EQ(loaded.tasks.count(t.id), 1u);
  EXPECT_EQ(loaded.tasks.at(t.id).config_id, "-7");
  ASSERT_EQ(loaded.keys.count(k.id), 1u);
  EXPECT_EQ(loaded.keys.at(k.id).path, key_dir + "/key.zip");
  EXPECT_EQ(loaded.tasks.size() + loaded.keys.size(), 2u);
  EXPECT_EQ(loaded.removed, 2);
  EXPECT_EQ(loaded.moved, 1);
  EXPECT_TRUE(fs::exists(dir / ("quarantine/tasks/" + std::string(24, 'c') + "/record.json")));
  for (const std::string& p : partial) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(Store, LoadMovesWhatItCannotReadAndLeavesWhatItDidNotMake) {
  TempDir dir;
  const std::string tasks = dir / "tasks";
  fs::create_directories(tasks);
  // Each case: a task directory with its result intact and `record` as its record.json.
  struct Case {
    const char* what;
    std::function<void(const std::string& record)> make;
    std::string why;
  };
  const Case cases[] = {
      {"empty record", [](const std::string& r) { WriteFile(r, ""); }, "record.json is empty"},
      {"huge record", [](const std::string& r) { WriteFile(r, ""); fs::resize_file(r, 1ull << 30); },
       "record.json has 1073741824 bytes, more than a record's 65536"},
      {"record that is not JSON", [](const std::string& r) { WriteFile(r, "{\"id\":"); },
       "record.json is not a valid record for this directory"},
      {"record that is a directory", [](const std::string& r) { fs::create_directory(r); },
       "record.json is not a regular file"},
      {"record that is a FIFO", [](const std::string& r) { mkfifo(r.c_str(), 0600); }, "record.json is not a regular file"},
      {"record that is a link", [](const std::string& r) { fs::create_symlink("/etc/passwd", r); },
       "cannot read record.json: ELOOP"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = std::string(23, 'e') + std::to_string(i);
    ids.push_back(id);
    fs::create_directories(tasks + "/" + id + "/result");
    WriteFile(tasks + "/" + id + "/result/app.apk", "result");
    cases[i].make(tasks + "/" + id + "/record.json");
  }
  // Not the service's: left as they are.
  WriteFile(tasks + "/README", "notes");
  fs::create_directories(tasks + "/notes");
  WriteFile(tasks + "/notes/important.txt", "keep");
  // An ID-named directory without a record but with files an upload never leaves: moved, not removed.
  fs::create_directories(tasks + "/" + std::string(24, 'f'));
  WriteFile(tasks + "/" + std::string(24, 'f') + "/mine.txt", "keep");

  Loaded loaded = LoadStore(dir.path);
  EXPECT_TRUE(loaded.tasks.empty());
  EXPECT_EQ(loaded.removed, 0);
  EXPECT_EQ(loaded.moved, static_cast<int>(std::size(cases)) + 1);
  EXPECT_EQ(loaded.left, 2);
  EXPECT_EQ(testing::ReadFile(tasks + "/README"), "notes");
  EXPECT_EQ(testing::ReadFile(tasks + "/notes/important.txt"), "keep");
  EXPECT_EQ(testing::ReadFile(dir / ("quarantine/tasks/" + std::string(24, 'f') + "/mine.txt")), "keep");
  std::string notes;
  for (const std::string& n : loaded.notes) notes += n + "\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(testing::ReadFile(dir / ("quarantine/tasks/" + ids[i] + "/result/app.apk")), "result");
    EXPECT_NE(notes.find("warning: moved tasks/" + ids[i] + " to quarantine/tasks/" + ids[i] + ": " + cases[i].why),
              std::string::npos)
        << notes;
  }
  EXPECT_NE(notes.find("left alone tasks/README: not made by the service"), std::string::npos) << notes;

  // A second start finds the same name taken in quarantine and keeps both.
  fs::create_directories(tasks + "/" + ids[0]);
  WriteFile(tasks + "/" + ids[0] + "/record.json", "");
  loaded = LoadStore(dir.path);
  EXPECT_EQ(loaded.moved, 1);
  EXPECT_TRUE(fs::exists(dir / ("quarantine/tasks/" + ids[0] + ".1/record.json")));
}

TEST(Store, OlderThanPicksByCreationTime) {
  std::map<std::string, Task> tasks;
  for (int64_t ms : {100, 200, 300}) {
    Task t = SampleTask();
    t.id = std::to_string(ms);
    t.created_ms = ms;
    tasks[t.id] = t;
  }
  EXPECT_EQ(OlderThan(tasks, 200), (std::vector<std::string>{"100", "200"}));
  EXPECT_TRUE(OlderThan(tasks, 99).empty());
}

}  // namespace
}  // namespace ls
