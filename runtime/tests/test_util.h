#pragma once
// Small helpers shared by the runtime tests.
#include <chrono>
#include <thread>

#include "zorv_rt/runtime.h"

namespace zorv_rt::testing {

// Polls `cond` from the test thread for up to 10 s of real time.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline RuntimeOptions small_runtime(std::shared_ptr<Clock> clock = nullptr) {
  RuntimeOptions o;
  o.worker_threads = 3;
  o.clock = std::move(clock);
  return o;
}

}  // namespace zorv_rt::testing
