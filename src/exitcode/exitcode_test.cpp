// Tests of the status table and the screening of refusal messages against it.
#include "exitcode/exitcode.h"

#include <gtest/gtest.h>

#include <set>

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
  for (auto& c : cases) EXPECT_EQ(exitcode::ScreenMessage(c.message), c.want) << '"' << c.message << '"';
}

TEST(Screening, KnownRefusalStopsTheRunWithItsStatus) {
  exitcode::Stop stop = exitcode::permissionCheck("has protected");
  EXPECT_TRUE(stop.now);
  EXPECT_EQ(stop.status, 18);
  stop = exitcode::permissionCheck("x overload daily");
  EXPECT_TRUE(stop.now);
  EXPECT_EQ(stop.status, 2);
  EXPECT_FALSE(exitcode::permissionCheck("some other message").now);
}

// Every status the program's steps name is in the table, in ascending order, once, with a cause;
// each refusal message calls for one status only.
TEST(StatusTable, HoldsEveryNamedStatusOnce) {
  std::set<int> seen;
  int last = -1;
  for (const exitcode::StatusEntry& e : exitcode::StatusTable()) {
    EXPECT_GT(e.status, last) << "in ascending order, once each";
    last = e.status;
    EXPECT_FALSE(e.cause.empty()) << e.status;
    seen.insert(e.status);
  }
  for (int named : {exitcode::kSuccess, exitcode::kFailure, exitcode::kUsageOrDailyQuota, exitcode::kUploadOverload,
                    exitcode::kUserExpired, exitcode::kSignatureFailed, exitcode::kInputUnreadable,
                    exitcode::kUploadFailed, exitcode::kTaskQueryFailed, exitcode::kDownloadFailed})
    EXPECT_TRUE(seen.count(named)) << named;
  EXPECT_EQ(exitcode::MessageCode().size(), 10u);
}

}  // namespace
