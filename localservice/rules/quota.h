// The per-account daily task quota.
#pragma once

#include <cstdint>

namespace ls {

/// Refusal once an account has used up its tasks for the day.
inline constexpr const char* kDailyQuotaError = "task overload daily limit";

/// How many tasks one account created on one day.
struct DailyCount {
  int64_t day = -1;  ///< day number (UTC) the count belongs to
  int64_t used = 0;  ///< tasks created on that day
};

/// The UTC day number of a Unix time in milliseconds.
int64_t DayOf(int64_t unix_ms);

/// Takes one task from `count` for `day`; false, taking nothing, when `limit` (> 0) are already used.
/// A limit of 0 or less never refuses. A new day starts the count again.
bool TakeQuota(DailyCount& count, int64_t day, int64_t limit);

/// Gives back a task taken on `day` whose creation failed afterwards.
void ReturnQuota(DailyCount& count, int64_t day);

}  // namespace ls
