// The per-account daily task quota: UTC day numbers and the count of tasks taken and given back.
#include "rules/quota.h"

namespace ls {

int64_t DayOf(int64_t unix_ms) {
  constexpr int64_t kDayMs = 86400LL * 1000;
  // Floor division, so that times before 1970 do not share day 0.
  return unix_ms >= 0 ? unix_ms / kDayMs : -((-unix_ms + kDayMs - 1) / kDayMs);
}

bool TakeQuota(DailyCount& count, int64_t day, int64_t limit) {
  if (count.day != day) count = DailyCount{day, 0};
  if (limit > 0 && count.used >= limit) return false;
  ++count.used;
  return true;
}

void ReturnQuota(DailyCount& count, int64_t day) {
  if (count.day == day && count.used > 0) --count.used;
}

}  // namespace ls
