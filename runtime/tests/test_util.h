#pragma once
// Small helpers shared by the runtime tests.
#include "zorv_rt/runtime.h"

namespace zorv_rt::testing {

inline RuntimeOptions small_runtime(std::shared_ptr<Clock> clock = nullptr) {
  RuntimeOptions o;
  o.worker_threads = 3;
  o.clock = std::move(clock);
  return o;
}

}  // namespace zorv_rt::testing
