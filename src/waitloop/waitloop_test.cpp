// Tests of the polling loop: the saturating deadline, the rounds and sleeps, and limits of
// nothing or of almost forever.
#include "waitloop/waitloop.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "utils/utils.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Deadline, AddsAndSaturatesInsteadOfWrapping) {
  struct Case {
    int64_t now, seconds, want;
  } cases[] = {
      {1700000000, 300, 1700000300},
      {1700000000, 0, 1700000000},
      {1700000000, kMax, kMax},
      {1700000000, kMax - 1700000000, kMax},
      {1700000000, kMax - 1700000001, kMax - 1},
      {kMax, 1, kMax},
      {-5, -10, -15},
      {kMin + 3, -10, kMin},
  };
  // The row with kMax - 1700000001 lands one below the limit and must stay exact, while kMin + 3
  // with -10 would fall seven below the lowest value and is held there.
  for (const Case& c : cases) EXPECT_EQ(waitloop::Deadline(c.now, c.seconds), c.want) << c.now << " + " << c.seconds;
}

// Records the sleeps instead of sleeping.
std::vector<int64_t> g_slept;
// SetSleeper takes a plain function pointer, which cannot carry state, so the record is a global
// that SetUp clears.
void RecordSleep(int64_t seconds) { g_slept.push_back(seconds); }

class WaitLoop : public ::testing::Test {
 protected:
  // The real time, with the sleeps recorded.
  const utils::Clock clock{utils::UnixSeconds, RecordSleep};
  void SetUp() override { g_slept.clear(); }
};

TEST_F(WaitLoop, AsksUntilReadyAndSleepsBetweenAnswers) {
  int asked = 0;
  std::vector<int64_t> rounds;
  bool ok = waitloop::Until(300, 5, [&] { return ++asked == 3; }, [&](int64_t r) { rounds.push_back(r); }, clock);
  EXPECT_TRUE(ok);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(rounds, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(g_slept, (std::vector<int64_t>{5, 5}));
}

TEST_F(WaitLoop, AHugeTimeLimitStillAsks) {
  // now + the largest limit must not wrap into the past and end the wait before it starts.
  int asked = 0;
  EXPECT_TRUE(waitloop::Until(kMax, 5, [&] { return ++asked == 2; }, [](int64_t) {}, clock));
  EXPECT_EQ(asked, 2);
}

TEST_F(WaitLoop, NoTimeLeftMeansNotReadyWithoutAsking) {
  int asked = 0;
  EXPECT_FALSE(waitloop::Until(0, 5, [&] { return ++asked > 0; }, [](int64_t) {}, clock));
  EXPECT_FALSE(waitloop::Until(-1, 5, [&] { return ++asked > 0; }, [](int64_t) {}, clock));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(g_slept.empty());
}

}  // namespace
