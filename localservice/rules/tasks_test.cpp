// Tests of the task rules: tasks complete after their running time, cached lookups matching account,
// file and settings, and key packages ready after the not-ready answers.
#include "rules/tasks.h"

#include <gtest/gtest.h>

namespace ls {
namespace {

Task MakeTask(std::string id, std::string akey, std::string md5, int64_t created_ms) {
  Task t;
  t.id = std::move(id);
  t.akey = std::move(akey);
  t.input_md5 = std::move(md5);
  t.shell_type = "standard";
  t.lib = "arm64-v8a";
  t.shell_version = "5.1";
  t.created_ms = created_ms;
  return t;
}

TEST(Tasks, CompleteAfterTheirRunningTime) {
  Task t = MakeTask("t", "a", "m", 10'000);
  struct Case {
    int64_t now_ms, task_seconds;
    bool complete;
  };
  const Case cases[] = {{10'000, 0, true}, {10'000, -3, true}, {10'000, 2, false},
                        {11'999, 2, false}, {12'000, 2, true},  {50'000, 2, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsComplete(t, c.now_ms, c.task_seconds), c.complete) << c.now_ms << " " << c.task_seconds;
  }
}

TEST(Tasks, CachedLookupMatchesAccountFileAndSettings) {
  std::map<std::string, Task> tasks;
  for (Task t : {MakeTask("old", "alice", "m1", 1'000), MakeTask("new", "alice", "m1", 2'000),
                 MakeTask("bobs", "bob", "m2", 1'000), MakeTask("running", "carol", "m3", 9'500)}) {
    tasks[t.id] = t;
  }
  const int64_t now = 10'000, seconds = 1;
  CacheQuery base{"alice", "m1", "standard", "arm64-v8a", "5.1"};
  struct Case {
    const char* what;
    CacheQuery query;
    const char* id;
  };
  auto with = [&](auto change) {
    CacheQuery q = base;
    change(q);
    return q;
  };
  const Case cases[] = {
      {"same file and settings: newest task", base, "new"},
      {"other file", with([](CacheQuery& q) { q.md5 = "m9"; }), ""},
      {"other type", with([](CacheQuery& q) { q.shell_type = "ultimate"; }), ""},
      {"type differs in case", with([](CacheQuery& q) { q.shell_type = "Standard"; }), ""},
      {"other lib", with([](CacheQuery& q) { q.lib = ""; }), ""},
      {"other shell version", with([](CacheQuery& q) { q.shell_version = "5.2"; }), ""},
      {"another account's task", with([](CacheQuery& q) { q.akey = "bob"; }), ""},
      {"another account's file is not shared", with([](CacheQuery& q) { q.md5 = "m2"; }), ""},
      {"task still running", with([](CacheQuery& q) {
         q.akey = "carol";
         q.md5 = "m3";
       }),
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindCached(tasks, c.query, now, seconds), c.id) << c.what;
  }
  CacheQuery bob{"bob", "m2", "standard", "arm64-v8a", "5.1"};
  EXPECT_EQ(FindCached(tasks, bob, now, seconds), "bobs");
  EXPECT_EQ(FindCached({}, base, now, seconds), "");
}

TEST(Tasks, KeyPackagesReadyAfterTheNotReadyAnswers) {
  struct Case {
    int64_t polls;
    std::string answers;  // r: ready, n: not ready, for successive requests
  };
  const Case cases[] = {{0, "rrr"}, {1, "nrnrnr"}, {3, "nnnrnnnr"}};
  for (const Case& c : cases) {
    int64_t seen = 0;
    std::string got;
    for (std::size_t i = 0; i < c.answers.size(); ++i) got.push_back(KeyReady(seen, c.polls) ? 'r' : 'n');
    EXPECT_EQ(got, c.answers) << c.polls;
  }
}

}  // namespace
}  // namespace ls
