// The one polling loop: ask, and between answers sleep, until ready or a deadline passes.
#pragma once

#include <cstdint>
#include <functional>

#include "utils/utils.h"

namespace waitloop {

/// `now` plus `seconds`, held at the largest time instead of wrapping around.
int64_t Deadline(int64_t now, int64_t seconds);
/// Calls `ready` until it returns true (then true), or until `seconds` from now have passed
/// (then false). After each "not ready" it calls `waiting` with the round number (1, 2, ...)
/// and sleeps `interval` seconds. `ready` is not called at all when `seconds` is not positive.
/// Time is read from, and slept on, `clock`.
bool Until(int64_t seconds, int64_t interval, const std::function<bool()>& ready,
           const std::function<void(int64_t round)>& waiting, const utils::Clock& clock);

}  // namespace waitloop
