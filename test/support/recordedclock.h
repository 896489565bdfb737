// A clock for the unit tests: the waits are recorded instead of slept, and its time stands still
// unless the test moves it on.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "utils/utils.h"

namespace testutil {

/// Records each sleep; Clock() is what the code under test is handed.
struct RecordedClock {
  std::vector<int64_t> slept;   ///< the sleeps asked for, in order
  std::atomic<int64_t> now{1700000000};  ///< the time it shows; a test's server thread may move it on
  bool advance = false;         ///< a sleep moves `now` on by its length

  /// The seam to hand over; it refers to this object, which must outlive it.
  utils::Clock Clock() {
    return utils::Clock{[this] { return now.load(); }, [this](int64_t seconds) {
                          slept.push_back(seconds);
                          if (advance) now += seconds;
                        }};
  }
};

}  // namespace testutil
