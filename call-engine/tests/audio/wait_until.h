#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace zorv_call::testing {

// Polls `cond` until it holds or `limit` passed; answers the last value.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zorv_call::testing
