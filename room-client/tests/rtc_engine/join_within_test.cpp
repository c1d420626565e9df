// Waiting for tasks at a close has a hard limit: a loop stuck behind a handler that never ends, or
// work that ignores cancellation, is left behind at the limit and the close goes on.
#include <gtest/gtest.h>

#include <thread>

#include "utils/join_within.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/runtime.h"

namespace livekit::utils {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::size_t left = 0;
  std::chrono::steady_clock::duration took{};
};

Outcome join(zorv_rt::Runtime& rt, std::vector<zorv_rt::JoinHandle<void>> tasks, zorv_rt::Duration limit) {
  const auto start = std::chrono::steady_clock::now();
  auto left = rt.block_on(join_within(std::move(tasks), limit, std::string("test tasks")));
  return Outcome{left, std::chrono::steady_clock::now() - start};
}

boost::asio::awaitable<void> sleeps(zorv_rt::Duration d) { co_await zorv_rt::sleep(d); }

TEST(JoinWithin, TasksThatEndInTimeAreAllWaitedFor) {
  zorv_rt::RuntimeOptions options;
  options.worker_threads = 2;
  zorv_rt::Runtime rt(options);
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  tasks.push_back(rt.spawn(sleeps(30ms), "a"));
  tasks.push_back(rt.spawn(sleeps(10ms), "b"));
  auto handles = std::vector<zorv_rt::AbortHandle>{tasks[0].abort_handle(), tasks[1].abort_handle()};
  auto r = join(rt, std::move(tasks), 5s);
  EXPECT_EQ(r.left, 0u);
  EXPECT_TRUE(handles[0].is_finished() && handles[1].is_finished());
}

TEST(JoinWithin, ALoopWaitingForAHandlerThatNeverEndsIsStoppedAtTheLimit) {
  zorv_rt::RuntimeOptions options;
  options.worker_threads = 2;
  zorv_rt::Runtime rt(options);
  auto never = std::make_shared<zorv_rt::Notify>();
  // The loop awaits its handler without a close branch, as the session's event loops do.
  auto loop = rt.spawn(
      [](std::shared_ptr<zorv_rt::Notify> n) -> boost::asio::awaitable<void> {
        auto handler = zorv_rt::spawn(
            [](std::shared_ptr<zorv_rt::Notify> n) -> boost::asio::awaitable<void> { co_await n->wait(); }(n),
            "handler");
        (void)co_await handler.join();
      }(never),
      "loop");
  auto loop_state = loop.abort_handle();
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  tasks.push_back(rt.spawn(sleeps(0ms), "quick"));
  tasks.push_back(std::move(loop));
  auto r = join(rt, std::move(tasks), 100ms);
  EXPECT_EQ(r.left, 1u);
  EXPECT_LT(r.took, 2s);
  for (int i = 0; i < 200 && !loop_state.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(loop_state.is_finished());  // aborted, not left waiting
}

TEST(JoinWithin, WorkThatIgnoresCancellationDoesNotHoldTheCloseBeyondTheLimit) {
  zorv_rt::RuntimeOptions options;
  options.worker_threads = 3;
  zorv_rt::Runtime rt(options);
  std::vector<zorv_rt::JoinHandle<void>> tasks;
  tasks.push_back(rt.spawn(
      []() -> boost::asio::awaitable<void> {
        std::this_thread::sleep_for(1500ms);  // a blocking call: no abort reaches it
        co_return;
      }(),
      "blocking"));
  auto r = join(rt, std::move(tasks), 100ms);
  EXPECT_EQ(r.left, 1u);
  EXPECT_LT(r.took, 1s);
}

}  // namespace
}  // namespace livekit::utils
