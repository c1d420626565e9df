#pragma once
// The tests' wait for a state: asks a condition again and again until it holds or the limit has
// passed. The limit is a deadline: no pause runs past it, and the condition is asked once more
// at it, so a state reached during the last pause still counts.
#include <algorithm>
#include <chrono>
#include <thread>

namespace zorv_test {

inline constexpr std::chrono::milliseconds kEventuallyLimit{20'000};
inline constexpr std::chrono::milliseconds kEventuallyPeriod{10};

// Whether `condition` held within `limit`, asked every `period` (pass a longer one where asking
// is dear: a screen grab, a browser's statistics).
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds period = kEventuallyPeriod) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_until(std::min(now + period, deadline));
  }
}

}  // namespace zorv_test
