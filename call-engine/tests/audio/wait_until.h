#pragma once
// The older name of the tests' wait for a state, for the tests that still use it.
#include <chrono>
#include <utility>

#include "zorv_test/eventually.h"

namespace zorv_call::testing {

template <class F>
bool wait_until(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return zorv_test::eventually(std::forward<F>(cond), limit);
}

}  // namespace zorv_call::testing
