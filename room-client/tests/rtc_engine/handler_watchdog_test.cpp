// A handler under its loop's watchdog: a slow one is reported once and still awaited; what a
// failed one costs is the loop's policy.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include "utils/handler_watchdog.h"
#include "zorv_rt/runtime.h"

namespace livekit::utils {
namespace {

using namespace std::chrono_literals;

struct Run {
  bool go_on = false;
  std::string log;
};

// `limit`: the watchdog's; where a test is not about slowness it is far beyond what a busy machine
// can delay a quick handler.
Run run(HandlerFailure policy, zorv_rt::Duration takes, bool fails, zorv_rt::Duration limit = 10s) {
  zorv_rt::Runtime rt;
  std::ostringstream out;
  auto log = std::make_shared<spdlog::logger>("watchdog test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  log->set_pattern("%v");
  const HandlerWatchdog watchdog{limit, policy, "event is taking too much time: ", "event handler panicked"};
  Run r;
  r.go_on = rt.block_on([](zorv_rt::Duration t, bool f, HandlerWatchdog w, std::shared_ptr<spdlog::logger> l)
                            -> boost::asio::awaitable<bool> {
    auto handler = zorv_rt::spawn(
        [](zorv_rt::Duration t, bool f) -> boost::asio::awaitable<void> {
          co_await zorv_rt::sleep(t);
          if (f) throw std::runtime_error("broken");
        }(t, f),
        "handler");
    std::string event = "Offer";
    co_return co_await await_handler(std::move(handler), w, std::move(event), l);
  }(takes, fails, watchdog, log));
  r.log = out.str();
  return r;
}

TEST(HandlerWatchdog, ASlowHandlerIsReportedOnceAndAwaited) {
  auto r = run(HandlerFailure::StopLoop, 80ms, false, 20ms);
  EXPECT_TRUE(r.go_on);
  EXPECT_EQ(r.log, "event is taking too much time: Offer\n");
  EXPECT_EQ(run(HandlerFailure::StopLoop, 0ms, false).log, "");
}

TEST(HandlerWatchdog, AFailedHandlerCostsWhatThePolicySays) {
  struct Case {
    HandlerFailure policy;
    bool go_on;
    std::string log;
  };
  const Case cases[] = {
      {HandlerFailure::StopLoop, false, "event handler panicked\n"},
      {HandlerFailure::SkipEvent, true, "event handler panicked on Offer: broken\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.policy, 0ms, true);
    EXPECT_EQ(r.go_on, c.go_on);
    EXPECT_EQ(r.log, c.log);
  }
  EXPECT_DEATH(run(HandlerFailure::EndProcess, 0ms, true), "event handler panicked");
}

}  // namespace
}  // namespace livekit::utils
