// The one ask-and-sleep loop and its saturating deadline.
#include "waitloop/waitloop.h"

#include <limits>

#include "utils/utils.h"

namespace waitloop {

int64_t Deadline(int64_t now, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Compares by subtraction because the sum itself could overflow, which is undefined for signed
  // integers.
  if (seconds > 0 && now > kMax - seconds) return kMax;
  if (seconds < 0 && now < kMin - seconds) return kMin;
  return now + seconds;
}

bool Until(int64_t seconds, int64_t interval, const std::function<bool()>& ready,
           const std::function<void(int64_t round)>& waiting, const utils::Clock& clock) {
  int64_t deadline = Deadline(clock.now(), seconds);
  for (int64_t round = 0; clock.now() < deadline;) {
    if (ready()) return true;
    waiting(++round);
    clock.sleep(interval);
  }
  return false;
}

}  // namespace waitloop
