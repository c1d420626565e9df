#pragma once
// Waiting for tasks to end at a close, with a hard limit: a task still running at the limit (a
// loop waiting for a handler that never ends, or work that ignores cancellation) is aborted and
// left to end on its own, and the close goes on.
//
// Any runtime task may call join_within; it waits, never blocks a thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/hard_deadline.h"
#include "zorv_rt/task.h"
#include "zorv_rt/time.h"

namespace livekit::utils {

namespace join_within_detail {
inline boost::asio::awaitable<void> join_in_order(std::vector<zorv_rt::JoinHandle<void>> tasks) {
  for (auto& t : tasks) (void)co_await t.join();  // how each ended is not looked at
}
}  // namespace join_within_detail

// Waits for `tasks` in their order, `limit` at most in all. Answers how many were still running
// at the limit (then aborted and left behind); 0 when all ended in time.
inline boost::asio::awaitable<std::size_t> join_within(std::vector<zorv_rt::JoinHandle<void>> tasks,
                                                       zorv_rt::Duration limit, std::string name) {
  std::vector<zorv_rt::AbortHandle> aborts;
  aborts.reserve(tasks.size());
  for (const auto& t : tasks) aborts.push_back(t.abort_handle());
  auto joined = co_await signal_client::with_hard_deadline(limit, join_within_detail::join_in_order(std::move(tasks)),
                                                           std::move(name));
  if (joined) co_return 0;
  std::size_t left = 0;
  for (const auto& a : aborts)
    if (!a.is_finished()) {
      a.abort();
      ++left;
    }
  co_return left;
}

}  // namespace livekit::utils
