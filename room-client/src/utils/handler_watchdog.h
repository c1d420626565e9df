#pragma once
// Event loops that run each event's handler in a task of its own and wait for it before the next
// event: a handler that outlasts its watchdog is reported once (never cancelled, still awaited),
// and what a failed handler costs is the loop's policy.
//
// Any runtime task may call await_handler; it waits for the handler, never blocks a thread.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/check.h"
#include "zorv_rt/select.h"
#include "zorv_rt/task.h"
#include "zorv_rt/time.h"

namespace livekit::utils {

// What a handler that failed (threw, or was cancelled) costs.
enum class HandlerFailure {
  EndProcess,  // a broken invariant: the process stops with `failed`
  StopLoop,    // the loop stops (error line `failed`); the other tasks go on
  SkipEvent,   // only this event is lost (error line `failed`, the event and the failure)
};

struct HandlerWatchdog {
  zorv_rt::Duration limit = std::chrono::seconds(10);
  HandlerFailure on_failure = HandlerFailure::StopLoop;
  std::string_view too_slow;  // the line's text before the event, e.g. "rtc_event is taking too much time: "
  std::string_view failed;    // e.g. "rtc event handler panicked"
};

// Waits for `handler` to end; false when the loop must stop.
inline boost::asio::awaitable<bool> await_handler(zorv_rt::JoinHandle<void> handler, HandlerWatchdog watchdog,
                                                  std::string event, std::shared_ptr<spdlog::logger> log) {
  auto timer = zorv_rt::sleep_branch(watchdog.limit);
  auto first = co_await zorv_rt::select(handler, timer);
  std::optional<zorv_rt::JoinHandle<void>::PollOutput> result;
  if (first.index() == 0) {
    result = std::move(std::get<0>(first));
  } else {
    log->error("{}{}", watchdog.too_slow, event);
    result = co_await handler.join();
  }
  if (*result) co_return true;
  switch (watchdog.on_failure) {
    case HandlerFailure::EndProcess:
      ZORV_PANIC(watchdog.failed);
    case HandlerFailure::StopLoop:
      log->error("{}", watchdog.failed);
      co_return false;
    case HandlerFailure::SkipEvent:
      log->error("{} on {}: {}", watchdog.failed, event, result->error().message);
      co_return true;
  }
  co_return true;
}

}  // namespace livekit::utils
