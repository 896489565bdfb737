// Tests of the daily quota: day numbers and tasks counted per account and day.
#include "rules/quota.h"

#include <gtest/gtest.h>

#include <vector>

namespace ls {
namespace {

TEST(Quota, DayNumbers) {
  EXPECT_EQ(DayOf(0), 0);
  EXPECT_EQ(DayOf(86400LL * 1000 - 1), 0);
  EXPECT_EQ(DayOf(86400LL * 1000), 1);
  EXPECT_EQ(DayOf(-1), -1);
}

TEST(Quota, CountsTasksPerDay) {
  struct Step {
    int64_t day;
    bool take;  // false: give one back
    bool expect;
    int64_t used_after;
  };
  struct Case {
    const char* what;
    int64_t limit;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no limit", 0, {{5, true, true, 1}, {5, true, true, 2}, {5, true, true, 3}}},
      {"limit of two", 2, {{5, true, true, 1}, {5, true, true, 2}, {5, true, false, 2}, {5, true, false, 2}}},
      {"new day starts over", 1, {{5, true, true, 1}, {5, true, false, 1}, {6, true, true, 1}, {6, true, false, 1}}},
      {"given back after a failed task", 1, {{5, true, true, 1}, {5, false, true, 0}, {5, true, true, 1}}},
      {"giving back on another day does nothing", 1, {{5, true, true, 1}, {4, false, true, 1}, {5, true, false, 1}}},
      {"never below zero", 1, {{5, false, true, 0}, {5, false, true, 0}, {5, true, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DailyCount count;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.take) {
        EXPECT_EQ(TakeQuota(count, s.day, c.limit), s.expect);
      } else {
        ReturnQuota(count, s.day);
      }
      EXPECT_EQ(count.used, s.used_after);
    }
  }
}

}  // namespace
}  // namespace ls
